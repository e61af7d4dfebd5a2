#pragma once
// A stand-in for the default browser: a desktop entry under XDG_DATA_HOME whose program appends each
// address it is given to a file, made the handler of http and https by XDG_CONFIG_HOME/mimeapps.list.
// Tests that open links never reach the machine's real browser.
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace korvana::testing_support {

// Writes the entry, its script and the defaults under the two directories; answers the record file.
inline std::filesystem::path install_recording_browser(const std::filesystem::path& data_home,
                                                       const std::filesystem::path& config_home) {
    std::filesystem::create_directories(data_home / "applications");
    std::filesystem::create_directories(config_home);
    const auto record = data_home / "opened-urls.txt";
    const auto script = data_home / "record-url.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    }
    ::chmod(script.c_str(), 0700);
    {
        std::ofstream out(data_home / "applications" / "recorder.desktop");
        out << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    }
    {
        std::ofstream out(config_home / "mimeapps.list");
        out << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
               "x-scheme-handler/https=recorder.desktop\n";
    }
    return record;
}

}  // namespace korvana::testing_support
