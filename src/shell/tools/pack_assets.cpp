// Build step: turns a directory of page files into C++ source holding the embedded page table
// (each file Brotli-compressed, with its content type and the SHA-256 of its raw bytes) and the
// CSP hash of each script the shell places into every page.
//
//   pack_assets --out FILE --function NAME --root DIR --cache DIR [--exclude REL]...
//               [--shell-script FILE]... [--replace TOKEN=VALUE]... [--add-file TABLE_PATH FILE]...
//   pack_assets --out FILE --embed-text NAME FILE      (a text constant, for the shell's scripts)
//
// The compressed bytes live in the cache directory, one file per content, named by the SHA-256 of
// the raw bytes and the compression settings: a file is compressed (at the highest quality, which
// takes seconds for the large ones) only when its content is new, and the other files of a table are
// taken from there. The source embeds each by an assembler .incbin of its cache file: as the name
// changes with the content, a changed file is a changed source line, and the compiler never parses
// the bytes. Entries no file of the table uses any more are removed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <set>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256(const std::string& data) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), 32);
}

std::string base64(const std::string& raw) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
        unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    if (i + 1 == raw.size()) {
        unsigned v = (unsigned char)raw[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == raw.size()) {
        unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string brotli(const std::string& raw) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
    if (cap == 0) cap = raw.size() + 1024;
    std::string out(cap, '\0');
    std::size_t len = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &len,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(len);
    return out;
}

std::string hex(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The cache file of one content: its name changes with anything that changes the compressed bytes.
std::string cache_name(const std::string& digest) {
    return hex(digest) + "-q" + std::to_string(BROTLI_MAX_QUALITY) + "w" + std::to_string(BROTLI_DEFAULT_WINDOW) +
           ".br";
}

// The compressed bytes of `raw`: from the cache, or compressed now and stored there. A store is a
// rename of a finished file, so an interrupted build leaves no partial entry behind.
std::uintmax_t cached_brotli(const fs::path& cache, const std::string& raw, const std::string& name) {
    const fs::path entry = cache / name;
    std::error_code ec;
    if (fs::is_regular_file(entry, ec)) return fs::file_size(entry);
    const std::string packed = brotli(raw);
    const fs::path partial = cache / (name + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << packed;
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, entry);
    return packed.size();
}

// A string as the assembler reads it between double quotes.
std::string asm_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n' || c == '\0') throw std::runtime_error("a path the assembler cannot name: " + s);
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string content_type(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".wasm") return "application/wasm";
    if (ext == ".mp3") return "audio/mpeg";
    return "text/plain";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    out << "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    out << "}";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c >= 0x7f) { char b[8]; std::snprintf(b, sizeof b, "\\%03o", c); out += b; }
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

// Build settings the page scripts carry as tokens (the built-in service URL). A value lands inside a
// script's string literal, so one that could end the literal or the script is refused.
struct Replacement {
    std::string token;
    std::string value;
};

Replacement parse_replacement(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) throw std::runtime_error("--replace needs TOKEN=VALUE");
    Replacement r{arg.substr(0, eq), arg.substr(eq + 1)};
    for (unsigned char c : r.value) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '`' || c == '<' || c == '>')
            throw std::runtime_error("--replace value for " + r.token + " holds a character a script literal cannot carry");
    }
    return r;
}

std::string replaced(std::string text, const std::vector<Replacement>& replacements) {
    for (const auto& r : replacements) {
        for (std::size_t at = 0; (at = text.find(r.token, at)) != std::string::npos; at += r.value.size())
            text.replace(at, r.token.size(), r.value);
    }
    return text;
}

std::string csp_hash(const std::string& text) { return "'sha256-" + base64(sha256(text)) + "'"; }

void write_if_changed(const fs::path& out_path, const std::string& text) {
    if (fs::exists(out_path)) {
        try { if (read_file(out_path) == text) return; } catch (...) {}
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + out_path.string());
}

int embed_text(const fs::path& out_path, const std::string& name, const fs::path& file) {
    const std::string text = read_file(file);
    std::ostringstream out;
    out << "// Generated by pack_assets from " << file.filename().string() << "; do not edit.\n"
        << "#include <string_view>\n"
        << "namespace korvana::generated {\n"
        << "static const char " << name << "_bytes[] = ";
    write_bytes(out, text + std::string(1, '\0'));
    out << ";\nstd::string_view " << name << "() { return {" << name << "_bytes, " << text.size() << "}; }\n"
        << "std::string_view " << name << "_csp_hash() { return " << cpp_string(csp_hash(text)) << "; }\n"
        << "}\n";
    write_if_changed(out_path, out.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    fs::path out_path, root, cache;
    std::string function;
    std::vector<std::string> excludes;
    std::vector<fs::path> shell_scripts;
    // Files from outside the root (an npm package's build output), under a path of their own.
    std::vector<std::pair<std::string, fs::path>> added;
    std::vector<Replacement> replacements;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        if (a == "--out") out_path = next();
        else if (a == "--function") function = next();
        else if (a == "--root") root = next();
        else if (a == "--cache") cache = next();
        else if (a == "--exclude") excludes.push_back(next());
        else if (a == "--shell-script") shell_scripts.emplace_back(next());
        else if (a == "--add-file") {
            std::string table_path = next();
            if (!table_path.starts_with("/")) throw std::runtime_error("--add-file path must start with /: " + table_path);
            added.emplace_back(std::move(table_path), next());
        }
        else if (a == "--replace") replacements.push_back(parse_replacement(next()));
        else if (a == "--embed-text") {
            const std::string name = next();
            return embed_text(out_path, name, next());
        } else throw std::runtime_error("unknown argument " + a);
    }
    if (out_path.empty() || function.empty() || root.empty() || cache.empty())
        throw std::runtime_error("need --out, --function, --root, --cache");
    fs::create_directories(cache);
    cache = fs::absolute(cache);

    std::vector<std::pair<std::string, fs::path>> files;
    if (fs::exists(root)) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), root).generic_string();
            const bool excluded = std::any_of(excludes.begin(), excludes.end(), [&](const std::string& e) {
                return rel == e || rel.starts_with(e + "/");
            });
            if (excluded) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) files.emplace_back("/" + rel, it->path());
        }
    }
    for (const auto& [table_path, file] : added) {
        if (!fs::is_regular_file(file))
            throw std::runtime_error("missing " + file.string() + " (for " + table_path +
                                     "): run `npm ci` in web/ first (scripts/setup does)");
        if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == table_path; }))
            throw std::runtime_error("--add-file " + table_path + " is already a file of the root");
        files.emplace_back(table_path, file);
    }
    std::sort(files.begin(), files.end());

    // The compressed bytes are the cache's files, placed in read-only data by the assembler under
    // hidden names of their own.
    std::ostringstream out, incbin;
    out << "// Generated by pack_assets; do not edit.\n"
        << "#include \"shell/asset_table.h\"\n"
        << "namespace {\n";
    std::set<std::string> used;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string raw = read_file(files[i].second);
        if (files[i].second.extension() == ".js") raw = replaced(std::move(raw), replacements);
        const std::string digest = sha256(raw);
        const std::string name = cache_name(digest);
        const std::uintmax_t packed_size = cached_brotli(cache, raw, name);
        used.insert(name);
        const std::string symbol = "korvana_pack_" + function + "_" + std::to_string(i);
        incbin << ".globl " << symbol << "\n.hidden " << symbol << "\n.type " << symbol << ", @object\n.size "
               << symbol << ", " << packed_size << "\n"
               << symbol << ":\n.incbin " << asm_string((cache / name).string()) << "\n";
        out << "// " << files[i].first << "\nextern \"C\" [[gnu::visibility(\"hidden\")]] const std::uint8_t " << symbol
            << "[" << packed_size << "];\n"
            << "const std::uint8_t* const blob" << i << " = " << symbol << ";\n"
            << "const std::size_t blob_size" << i << " = " << packed_size << ";\n"
            << "const std::size_t raw_size" << i << " = " << raw.size() << ";\n"
            << "const std::array<std::uint8_t, 32> digest" << i << " = ";
        write_bytes(out, digest);
        out << ";\n";
    }
    out << "__asm__(" << cpp_string(".pushsection .rodata.korvana_pack_" + function + ", \"a\", @progbits\n" +
                                    incbin.str() + ".popsection\n")
        << ");\n";
    out << "}  // namespace\n\nnamespace korvana::generated {\n"
        << "shell::AssetTable " << function << "() {\n    shell::AssetTable t;\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    t.entries.push_back({" << cpp_string(files[i].first) << ", "
            << cpp_string(content_type(files[i].second)) << ", {blob" << i << ", blob_size" << i << "}, digest" << i
            << ", raw_size" << i << "});\n";
        if (files[i].second.extension() == ".html")
            out << "    t.page_script_hashes[" << cpp_string(files[i].first) << "] = {};\n";
    }
    for (const auto& s : shell_scripts)
        out << "    t.global_script_hashes.push_back(" << cpp_string(csp_hash(read_file(s))) << ");\n";
    out << "    return t;\n}\n}  // namespace korvana::generated\n";
    write_if_changed(out_path, out.str());
    // Entries of contents the table no longer holds.
    for (const auto& e : fs::directory_iterator(cache)) {
        if (e.is_regular_file() && !used.count(e.path().filename().string())) fs::remove(e.path());
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "pack_assets: " << e.what() << "\n";
    return 1;
}
