#pragma once
// A scripted clipboard: content and counter set by the test, every write recorded.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/clipboard.h"

namespace korvana::platform {

class FakeClipboard final : public Clipboard {
public:
    using Content = std::variant<std::monostate, std::string, ClipboardImage, std::vector<ClipboardTarget>>;

    // What another application puts there: the counter rises as it would for a new owner.
    void set_text(std::string text) { put(std::move(text), false); }
    // The same, from a window of its own: owned_since_by_program_of knows that window.
    void set_text_from(std::uint64_t window, std::string text) { put(std::move(text), false, window); }
    void set_image(ClipboardImage image) { put(std::move(image), false); }
    // Content that exists but that we cannot read as text or image (files, say).
    void set_unreadable() { put(std::monostate{}, false); }
    // The owner's answers for its formats stop halfway (it stalls or dies during the transfer).
    void break_transfers(bool broken) {
        std::lock_guard lock{m_mutex};
        m_broken = broken;
    }
    // An owner offering several formats (files, rich text); read_text answers its UTF8_STRING.
    void set_targets(std::vector<ClipboardTarget> targets) { put(std::move(targets), false); }
    // The paste target reads what we wrote: served_count rises when the content is ours.
    void fetch() {
        std::lock_guard lock{m_mutex};
        if (m_ours) ++m_served;
    }
    // Text highlighted in `owner` (a window of the program that highlighted it).
    void set_primary(std::optional<std::string> text, std::uint64_t owner) {
        std::lock_guard lock{m_mutex};
        m_primary = std::move(text);
        m_primary_owner = owner;
    }
    // The owner of what is there never answers; the next owner (a copy) does.
    void fail_reads(bool fail) {
        std::lock_guard lock{m_mutex};
        m_fail_reads = fail;
    }

    Content content() const {
        std::lock_guard lock{m_mutex};
        return m_content;
    }
    // Everything written through the interface, in order.
    std::vector<Content> writes() const {
        std::lock_guard lock{m_mutex};
        return m_writes;
    }

    // Called as a read of the clipboard begins (text, image or formats), on the reading thread.
    std::function<void()> on_read;
    Result<std::string> read_text() override {
        if (on_read) on_read();
        std::lock_guard lock{m_mutex};
        if (m_fail_reads) return make_error(ErrorCode::unavailable, "clipboard owner did not answer");
        if (auto* s = std::get_if<std::string>(&m_content)) return *s;
        if (auto* ts = std::get_if<std::vector<ClipboardTarget>>(&m_content))
            for (const auto& t : *ts)
                if (t.target == "UTF8_STRING") return std::string(t.data.begin(), t.data.end());
        return make_error(ErrorCode::not_found, "no text on the clipboard");
    }
    Result<ClipboardImage> read_image() override {
        if (on_read) on_read();
        std::lock_guard lock{m_mutex};
        if (m_fail_reads) return make_error(ErrorCode::unavailable, "clipboard owner did not answer");
        if (auto* i = std::get_if<ClipboardImage>(&m_content)) return *i;
        return make_error(ErrorCode::not_found, "no image on the clipboard");
    }
    Result<void> write_text(std::string_view text) override {
        if (writes_fail()) return make_error(ErrorCode::unavailable, "the X server did not confirm the clipboard write");
        put(std::string(text), true);
        return {};
    }
    Result<void> write_image(const ClipboardImage& image) override {
        if (writes_fail()) return make_error(ErrorCode::unavailable, "the X server did not confirm the clipboard write");
        put(image, true);
        return {};
    }
    // The formats as they are at the read's beginning: the owner has every request by then.
    Result<std::unique_ptr<ClipboardRead>> begin_read_targets(std::size_t max_bytes) override {
        if (on_read) on_read();
        std::lock_guard lock{m_mutex};
        if (m_fail_reads) return make_error(ErrorCode::unavailable, "clipboard owner did not answer");
        auto* ts = std::get_if<std::vector<ClipboardTarget>>(&m_content);
        if (!ts) return make_error(ErrorCode::not_found, "no formats beyond text and image");
        std::size_t total = 0;
        for (const auto& t : *ts) total += t.data.size();
        if (total > max_bytes) return make_error(ErrorCode::invalid_argument, "clipboard too large to keep");
        ClipboardFormats formats{*ts, std::nullopt, m_image_width, m_image_height};
        for (const auto& t : *ts)
            if (t.target == "UTF8_STRING") formats.text = std::string(t.data.begin(), t.data.end());
        if (m_broken) {
            formats = ClipboardFormats{};
            formats.complete = false;
        }
        ++m_reads_begun;
        return std::unique_ptr<ClipboardRead>(new Read{*this, std::move(formats)});
    }
    // The size the formats' image reads as (the fake decodes nothing).
    void set_image_size(std::uint32_t width, std::uint32_t height) {
        std::lock_guard lock{m_mutex};
        m_image_width = width;
        m_image_height = height;
    }
    // Reads of the formats begun, and of those finished.
    int reads_begun() const {
        std::lock_guard lock{m_mutex};
        return m_reads_begun;
    }
    int reads_finished() const {
        std::lock_guard lock{m_mutex};
        return m_reads_finished;
    }
    Result<void> write_targets(const std::vector<ClipboardTarget>& targets) override {
        if (writes_fail()) return make_error(ErrorCode::unavailable, "the X server did not confirm the clipboard write");
        put(targets, true);
        return {};
    }
    Result<void> clear() override {
        std::lock_guard lock{m_mutex};
        m_content = std::monostate{};
        m_ours = false;
        ++m_clears;
        ++m_count;
        return {};
    }
    int clears() const {
        std::lock_guard lock{m_mutex};
        return m_clears;
    }
    // The owner's formats come only by the read's finish (a large text, an image encoded on
    // request): until then nothing has arrived.
    void arrive_at_finish(bool late) {
        std::lock_guard lock{m_mutex};
        m_arrive_at_finish = late;
    }
    // Called as a read of the formats finishes, before it answers.
    std::function<void()> on_finish;
    std::uint64_t served_count() override {
        std::lock_guard lock{m_mutex};
        return m_served;
    }
    bool owned_since_by_program_of(std::uint64_t since, std::uint64_t window) override {
        std::lock_guard lock{m_mutex};
        for (const auto& [count, owner] : m_owners)
            if (count > since && owner == window) return true;
        return false;
    }
    // Writes fail (the clipboard cannot be taken), leaving it as it is.
    void fail_writes(bool fail) {
        std::lock_guard lock{m_mutex};
        m_fail_writes = fail;
    }
    std::uint64_t change_count() override {
        std::lock_guard lock{m_mutex};
        return m_count;
    }
    Result<std::string> read_primary_text(std::uint64_t window) override {
        std::lock_guard lock{m_mutex};
        if (!m_primary) return make_error(ErrorCode::not_found, "no primary selection");
        if (m_primary_owner != window) return make_error(ErrorCode::not_found, "another program's highlight");
        return *m_primary;
    }

private:
    struct Read final : ClipboardRead {
        Read(FakeClipboard& c, ClipboardFormats f) : clipboard{c}, formats{std::move(f)} {}
        ClipboardFormats arrived() override {
            std::lock_guard lock{clipboard.m_mutex};
            if (clipboard.m_arrive_at_finish) return {};  // nothing has come yet
            return {{}, formats.text, formats.image_width, formats.image_height, formats.complete};
        }
        ClipboardFormats finish() override {
            if (clipboard.on_finish) clipboard.on_finish();
            std::lock_guard lock{clipboard.m_mutex};
            ++clipboard.m_reads_finished;
            return formats;
        }
        FakeClipboard& clipboard;
        ClipboardFormats formats;
    };

    bool writes_fail() const {
        std::lock_guard lock{m_mutex};
        return m_fail_writes;
    }
    void put(Content c, bool ours, std::uint64_t owner = 0) {
        std::lock_guard lock{m_mutex};
        m_fail_reads = false;  // a new owner
        if (ours) m_writes.push_back(c);
        m_content = std::move(c);
        m_ours = ours;
        ++m_count;
        m_owners.emplace_back(m_count, owner);
    }
    mutable std::mutex m_mutex;
    Content m_content;
    std::optional<std::string> m_primary;
    std::uint64_t m_primary_owner = 0;
    std::vector<Content> m_writes;
    std::uint64_t m_count = 7;
    std::uint64_t m_served = 0;
    bool m_ours = false;
    bool m_fail_reads = false;
    bool m_fail_writes = false;
    bool m_broken = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_owners;  // change count, owner window (0: unknown)
    bool m_arrive_at_finish = false;
    int m_clears = 0;
    std::uint32_t m_image_width = 0;
    std::uint32_t m_image_height = 0;
    int m_reads_begun = 0;
    int m_reads_finished = 0;
};

}  // namespace korvana::platform
