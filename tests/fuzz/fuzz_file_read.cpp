// Reads of project files: line ranges, the whole-file limit and the byte budget.
//
// Properties: for any file content and any range, limit and budget, the answer (or the error) is
// exactly what the model below gives. The model works on whole lines in memory; the reader under
// test streams the file and decodes at most a little more than the budget of each line.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/project_files.h"
#include "fuzz_check.h"

using namespace vantorix;
using ordered_json = nlohmann::ordered_json;

namespace {

// Appended once for each ill-formed subpart; its three-byte size is what the budget check before
// appending it compares the remaining room against.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Set once per process by LLVMFuzzerInitialize; the file is written there and the model echoes it
// as "path", so both sides report the same text.
std::string g_path;

// Returns how many bytes the sequence led by b has (1 to 4), or 0 when b cannot lead one, and
// narrows low and high to the range allowed for the second byte: E0 gives 3 with low A0, ED gives
// 3 with high 9F, F0 gives 4 with low 90, F4 gives 4 with high 8F; C0, C1, 80..BF and F5..FF give
// 0.
int sequence_length(unsigned char b, unsigned char& low, unsigned char& high)
{
    low = 0x80;
    high = 0xBF;
    if (b <= 0x7F)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b == 0xE0)
        low = 0xA0;
    if (b == 0xED)
        high = 0x9F;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b == 0xF0)
        low = 0x90;
    if (b == 0xF4)
        high = 0x8F;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

// Length of the well-formed character at the start of bytes, or 0 with the length of the
// maximal ill-formed subpart in bad.
std::size_t character_at(std::string_view bytes, std::size_t& bad)
{
    // bytes must not be empty; the caller only calls while valid is below the line's size.
    unsigned char low, high;
    auto b = static_cast<unsigned char>(bytes[0]);
    int length = sequence_length(b, low, high);
    if (length == 0) {
        bad = 1;
        return 0;
    }
    std::size_t taken = 1;
    // A sequence cut off by the end of the line is one ill-formed subpart: E2 82 at the end gives
    // taken 2 of 3, so bad is 2 and one REPLACEMENT covers both bytes.
    while (static_cast<int>(taken) < length && taken < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[taken]);
        // Only the second byte uses the narrowed range: ED A0 stops at taken 1, so bad is 1 and A0
        // is then judged alone as a byte that cannot lead.
        if (taken == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            break;
        ++taken;
    }
    if (static_cast<int>(taken) == length)
        return taken;
    // bad is at least 1 here, so the caller always advances past the failure.
    bad = taken;
    return 0;
}

// start 0 reads the whole file and ignores end; end -1 means to the last line; max_full is the
// size above which the file counts as too large; budget caps the bytes of content.
struct Request {
    std::uint64_t start;
    std::int64_t end;
    std::uint64_t max_full;
    std::uint64_t budget;
};

// Splits into lines that keep their '\n'; text after the last newline is one more line, and an
// empty file has none.
std::string model(std::string_view file, const Request& r)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < file.size();) {
        auto newline = file.find('\n', at);
        std::size_t next = newline == std::string_view::npos ? file.size() : newline + 1;
        lines.push_back(file.substr(at, next - at));
        at = next;
    }
    const std::uint64_t size = file.size();
    // A ranged read of a file over max_full is not counted: size 100, max_full 50, start 3 gives
    // totalLines 0 and no range checks.
    bool counted = !(r.start >= 1 && size > r.max_full);
    std::uint64_t total = counted ? lines.size() : 0;
    // A whole-file request for a file over max_full gets only the metadata, no content.
    if (r.start == 0 && size > r.max_full)
        return "ok:" + ordered_json { { "path", g_path }, { "sizeBytes", size }, { "totalLines", total }, { "tooLarge", true } }.dump();
    if (r.start >= 1 && counted) {
        // The min keeps the conversion of start to a signed value in range.
        if (r.end != -1 && r.end < static_cast<std::int64_t>(std::min<std::uint64_t>(r.start, INT64_MAX)))
            return fmt::format("error:Invalid range: start_line ({}) cannot be greater than end_line ({}).", r.start, r.end);
        // Example: a 3-line file with start 4 gives "Invalid start_line: 4. File has 3 lines".
        if (r.start > total)
            return fmt::format("error:Invalid start_line: {}. File has {} lines (1-indexed).", r.start, total);
        if (r.end != -1 && static_cast<std::uint64_t>(r.end) > total)
            return fmt::format("error:Invalid end_line: {}. File has {} lines (1-indexed).", r.end, total);
    }
    std::string content;
    bool truncated = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::uint64_t n = i + 1;
        if (n < r.start)
            continue;
        if (r.start >= 1 && n > static_cast<std::uint64_t>(r.end))
            break;
        // Checked before each line, so a line still in range after the budget is exactly used up
        // marks truncated, while filling it on the last line does not; budget 0 truncates at the
        // first line in range.
        if (content.size() >= r.budget) {
            truncated = true;
            break;
        }
        std::string_view bytes = lines[i];
        bool stopped = false;
        while (!bytes.empty() && !stopped) {
            // The run of valid characters, then at most one ill-formed subpart.
            std::size_t valid = 0;
            std::size_t bad = 0;
            // Each character's end is recorded so that a cut never splits a character.
            std::vector<std::size_t> boundaries { 0 };
            while (valid < bytes.size()) {
                std::size_t length = character_at(bytes.substr(valid), bad);
                if (length == 0)
                    break;
                valid += length;
                boundaries.push_back(valid);
            }
            // content never exceeds budget, so this subtraction cannot wrap.
            std::uint64_t room = r.budget - content.size();
            if (valid > room) {
                // Example: room 2 and bytes "a" followed by a three-byte character give boundaries
                // 0, 1, 4, so fit is 1 and only "a" is kept.
                std::size_t fit = 0;
                for (auto boundary : boundaries)
                    if (boundary <= room)
                        fit = boundary;
                content.append(bytes.substr(0, fit));
                truncated = stopped = true;
                break;
            }
            content.append(bytes.substr(0, valid));
            if (bad > 0) {
                // The REPLACEMENT is never split: with fewer than three bytes of room it is left
                // out and the read ends as truncated.
                if (r.budget - content.size() < REPLACEMENT.size()) {
                    truncated = stopped = true;
                    break;
                }
                content.append(REPLACEMENT);
            }
            // Skips both the valid run and the ill-formed subpart that followed it.
            bytes.remove_prefix(valid + bad);
        }
        if (stopped)
            break;
    }
    return "ok:"
        + ordered_json { { "path", g_path }, { "sizeBytes", size }, { "totalLines", total }, { "content", content },
              { "startLine", std::max<std::uint64_t>(r.start, 1) }, { "truncated", truncated } }
              .dump();
}

} // namespace

// /dev/shm when it is writable, otherwise /tmp; the pid in the name keeps parallel fuzzing
// processes apart, and the file is removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_path = fmt::format("{}/vantorix-fuzz-read-{}", base, ::getpid());
    std::atexit([] { ::unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Sets the path on the first input if the driver did not call the initializer.
    if (g_path.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    // The first four bytes are the request; the rest is the file.
    if (size < 4)
        return 0;
    // Small values make every branch reachable; the top bit of the first byte asks for extremes.
    Request r;
    // start 0..7 uses only the low bits, so the top bit is free to choose the extreme budget.
    r.start = data[0] % 8;
    // end runs from -3 to 8, which covers -1, values below start and values past the last line.
    r.end = static_cast<std::int64_t>(data[1] % 12) - 3;
    // max_full runs from 0 to 95 and budget from 0 to 47, both small enough for typical inputs to
    // cross them.
    r.max_full = data[2] % 96;
    r.budget = data[3] % 48;
    if (data[0] & 0x80)
        r.budget = UINT64_MAX;
    // INT64_MIN or INT64_MIN + 1: far below any start, and huge once cast to unsigned.
    if (data[1] & 0x80)
        r.end = INT64_MIN + (data[1] & 1);
    std::string_view file(reinterpret_cast<const char*>(data) + 4, size - 4);

    // O_TRUNC rewrites the same file for each input.
    int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    ::close(fd);

    nlohmann::json request { { "path", g_path }, { "range_start", r.start }, { "range_end", r.end }, { "max_full_bytes", r.max_full },
        { "max_result_bytes", r.budget } };
    auto answer = project_files::handle_file_read(request.dump());
    // Both sides are prefixed the same way as the model's answers, so a single string comparison
    // checks the content and the error text together.
    std::string got = answer ? "ok:" + *answer : "error:" + answer.error();
    std::string expected = model(file, r);
    if (got != expected)
        std::fprintf(stderr, "got      %s\nexpected %s\n", got.c_str(), expected.c_str());
    FUZZ_CHECK(got == expected);
    return 0;
}
