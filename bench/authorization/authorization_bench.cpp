// Authorization benchmarks, run on demand (bench/authorization/run):
//
//  1. digest: the message digest of a typical command message (about 1 KiB) and of messages
//     carrying 1 MiB of stdin (plain text with escapes, mixed UTF-8, Base64), in MB/s of canonical
//     bytes per second of CPU time; side by side with `sha256sum` of the same canonical bytes (whose digest must match) and
//     with SHA-256 alone in process. Goal: at least 300 MB/s for the 1 MiB messages.
//  2. redemption: full redemptions against a loopback server that approves at once, interleaved
//     with bare libcurl POSTs (a fresh handle each, same URL, headers and body) in the same run.
//     Goal: median added latency under 1 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include "authorization/authorization_client.h"
#include "authorization/authorized_message.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

using namespace vantorix;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock seconds on the steady clock. The sha256sum runs, bare POSTs and redemptions are timed
// with it, unlike time_per_call, which counts this thread's CPU time.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// Decimal megabytes per second: 1,048,576 bytes in 0.002 s gives about 524 MB/s.
double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Takes the vector by value, so the caller's order is kept. For an even count it returns the upper
// of the two middle values without averaging: with four values it returns index 2. Every caller
// passes a non-empty vector.
template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Index is floor(p·n), clamped to the last element. For p = 0.9 and n = 2000 that is index 1800 of
// the sorted copy. The vector must not be empty, since size() - 1 would wrap.
template <class T>
T percentile(std::vector<T> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Used both as the message's authorizationId and as the id of each redemption, so the bare POST
// body can carry the same id.
const std::string AUTHORIZATION_ID = "5f0c8e0a3d2b4c6e9a1f7b3d5e8c0a2f4b6d8e0c2a4f6b8d0e2c4a6f8b0d2e4c";

// About 1 KiB once canonical, with null stdin members. Callers pass it through
// remove_reserved_members before digesting or measuring it, as a redemption does.
json typical_command_message()
{
    return json {
        { "type", "command" },
        { "commandId", "8b0e4f3c-6a1d-4e2b-9c7f-0d5a3b8e1f64" },
        { "command", "cd packages/web && pnpm exec vitest run --reporter=dot --coverage=false src/components/chat/__tests__/composer.test.tsx 2>&1 | tail -n 200" },
        { "cwd", "/home/developer/projects/vantorix-monorepo" },
        { "env", { { "CI", "1" }, { "FORCE_COLOR", "0" }, { "NODE_OPTIONS", "--max-old-space-size=4096" }, { "PAGER", "cat" }, { "GIT_TERMINAL_PROMPT", "0" }, { "LANG", "en_US.UTF-8" } } },
        { "stdin", nullptr },
        { "stdinEncoding", nullptr },
        { "timeout", 120000 },
        { "description", "Run the composer unit tests without coverage and show the last 200 lines of output, so the agent can read the failures." },
        { "metadata", { { "conversationId", "c0f8a2e4-1b3d-4c5e-8f7a-9b0c1d2e3f40" }, { "turn", 17 }, { "tool", "shell" }, { "attempt", 1 }, { "issuedAt", "2025-06-01T12:34:56.789Z" }, { "workspace", "vantorix-monorepo" } } },
        { "authorizationId", AUTHORIZATION_ID },
    };
}

// Kind 0 gives ASCII words with quotes, backslashes and tabs that JSON must escape. Kind 1 gives
// multi-byte UTF-8 words and kind 2 gives Base64 characters. The result never exceeds bytes.
std::string stdin_text(int kind, std::size_t bytes)
{
    // A fixed seed gives every run the same text, so rates are comparable between runs.
    std::mt19937 random(42);
    static const std::vector<std::string> ascii_words = { "const", "value", "=", "await", "fetch(\"/api/items\");", "return", "{", "}",
        "if", "(error)", "\"quoted\"", "path\\to\\file", "\tindented", "x", "items.map((item)", "=>", "item.id);" };
    static const std::vector<std::string> mixed_words = { "naïve", "café", "résumé", "Привет", "мир", "日本語", "テキスト", "😀", "🚀", "plain",
        "ascii", "words", "\"q\"" };
    static const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(bytes + 64);
    std::size_t line = 0;
    while (text.size() < bytes) {
        if (kind == 2) {
            // BASE64 holds 64 characters plus the terminator, so % 64 picks indices 0 to 63 only.
            text.push_back(BASE64[random() % 64]);
            continue;
        }
        const auto& words = kind == 0 ? ascii_words : mixed_words;
        text += words[random() % words.size()];
        // Every twelfth word ends a line and the others are followed by a space, giving the text
        // newlines to escape as well.
        if (++line % 12 == 0)
            text += '\n';
        else
            text += ' ';
    }
    // Cut at a character boundary.
    while (text.size() > bytes)
        text.pop_back();
    // After the cut, trailing continuation bytes (10xxxxxx) are dropped, then one lead byte whose
    // sequence lost its tail. Example: an emoji cut after two of its four bytes leaves F0 9F; this
    // loop removes 9F and the next test removes F0, so the text stays valid UTF-8.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0)
        text.pop_back();
    return text;
}

// One-shot EVP_Digest gives 32 bytes for SHA-256, formatted as 64 lowercase hex characters. It is
// the in-process baseline for hashing alone, without serialisation.
std::string evp_sha256_hex(const std::string& bytes)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", hash[i]);
    return hex;
}

// Runs `sha256sum path` and returns (wall seconds, digest).
std::pair<double, std::string> run_sha256sum(const std::filesystem::path& path)
{
    // The timing includes popen's process start-up, which digest_bench later subtracts using an
    // empty file.
    auto start = Clock::now();
    FILE* pipe = popen(("sha256sum " + path.string()).c_str(), "r");
    char buffer[256] = {};
    std::string output;
    while (pipe && fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    if (pipe)
        pclose(pipe);
    // The first 64 characters of sha256sum's line are the hex digest, before the separator and
    // file name. If popen fails, the output is empty and the digest cannot compare equal.
    return { seconds_since(start), output.substr(0, 64) };
}

// Per-thread CPU clock, so time other threads or processes spend is not counted.
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Median seconds of one call of fn, over rounds of enough calls to last about 20 ms each. Measured
// in this thread's CPU time, so that other work on a shared machine does not count.
template <class Fn>
double time_per_call(Fn&& fn)
{
    // Calibration doubles calls until one batch exceeds 20 ms of CPU. At 3 µs per call, 4096 calls
    // take 12.3 ms and 8192 take 24.6 ms, so calls settles at 8192. These batches also warm caches
    // before measuring.
    std::size_t calls = 1;
    for (;;) {
        double start = thread_cpu_seconds();
        for (std::size_t i = 0; i < calls; ++i)
            fn();
        if (thread_cpu_seconds() - start > 0.02)
            break;
        calls *= 2;
    }
    std::vector<double> rounds;
    // Fifteen rounds, each giving a mean per call; their median damps outliers.
    for (int round = 0; round < 15; ++round) {
        double start = thread_cpu_seconds();
        for (std::size_t i = 0; i < calls; ++i)
            fn();
        rounds.push_back((thread_cpu_seconds() - start) / static_cast<double>(calls));
    }
    return median(rounds);
}

bool digest_bench()
{
    std::printf("== digest\n");
    bool met = true;

    auto typical = typical_command_message();
    // The canonical size is taken after member removal, so MB/s is reported over the bytes the
    // digest actually covers.
    authorization_client::remove_reserved_members(typical);
    auto typical_bytes = authorization_client::canonical_json(typical)->size();
    // Each call rebuilds the message, copies it and removes members, so this time includes the
    // work a redemption adds around the digest. digest_only below isolates the digest itself.
    double typical_seconds = time_per_call([&] {
        auto message = typical_command_message();
        authorization_client::remove_reserved_members(message);
        auto digest = authorization_client::authorized_message_digest(message);
        // Aborting on failure keeps a failing digest from reporting a fast time.
        if (!digest)
            std::abort();
    });
    std::printf("typical command message (%zu canonical bytes, with the copy and member removal a redemption makes): %.2f us per digest (%.0f MB/s)\n",
        typical_bytes, typical_seconds * 1e6, mb_per_s(typical_bytes, typical_seconds));
    double digest_only = time_per_call([&] {
        if (!authorization_client::authorized_message_digest(typical))
            std::abort();
    });
    std::printf("  digest alone: %.2f us\n", digest_only * 1e6);

    // The process id in the name keeps concurrent runs from sharing files.
    auto scratch = std::filesystem::temp_directory_path() / fmt::format("vantorix-auth-bench-{}", getpid());
    std::filesystem::create_directories(scratch);
    const char* kinds[] = { "text with escapes", "mixed UTF-8", "Base64" };
    for (int kind = 0; kind < 3; ++kind) {
        // 1 << 20 is 1,048,576 bytes of stdin. The canonical form is larger, especially where
        // characters need escapes.
        json message = { { "type", "command" }, { "commandId", "c" }, { "command", "cat > out.txt" }, { "stdin", stdin_text(kind, 1 << 20) },
            { "stdinEncoding", kind == 2 ? "base64" : "utf8" } };
        auto canonical = *authorization_client::canonical_json(message);
        double seconds = time_per_call([&] {
            if (!authorization_client::authorized_message_digest(message))
                std::abort();
        });
        double rate = mb_per_s(canonical.size(), seconds);
        // Hashing the same canonical bytes alone; the gap to seconds is attributed to
        // serialisation at the last print.
        double sha_only = time_per_call([&] { evp_sha256_hex(canonical); });

        auto file = scratch / fmt::format("canonical-{}.json", kind);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // sha256sum reads it.
        std::ofstream(file, std::ios::binary) << canonical;
        std::vector<double> sum_times;
        std::string sum_digest;
        for (int i = 0; i < 9; ++i) {
            auto [wall, digest] = run_sha256sum(file);
            sum_times.push_back(wall);
            sum_digest = digest;
        }
        // sha256sum of an empty file measures process start-up alone. Subtracting its median
        // leaves the hashing time, for example 3.1 ms minus 1.0 ms gives 2.1 ms. The floor of 1e-9
        // keeps the rate from dividing by zero or a negative time.
        auto empty = scratch / "empty";
        std::ofstream(empty, std::ios::binary).flush();
        std::vector<double> empty_times;
        for (int i = 0; i < 9; ++i)
            empty_times.push_back(run_sha256sum(empty).first);
        double sum_wall = median(sum_times);
        double sum_hash = std::max(sum_wall - median(empty_times), 1e-9);
        // The goal is met only when the rate reaches 300 MB/s and sha256sum's hex of the canonical
        // bytes equals authorized_message_digest's result.
        bool same = sum_digest == *authorization_client::authorized_message_digest(message);

        bool ok = rate >= 300 && same;
        met = met && ok;
        std::printf("1 MiB stdin, %s (%zu canonical bytes): %.2f ms per digest, %.0f MB/s  %s\n", kinds[kind], canonical.size(), seconds * 1e3,
            rate, ok ? "MET" : "MISSED");
        std::printf("  sha256sum of the same bytes: %.2f ms wall (%.0f MB/s), %.2f ms without process start-up (%.0f MB/s); digest %s\n",
            sum_wall * 1e3, mb_per_s(canonical.size(), sum_wall), sum_hash * 1e3, mb_per_s(canonical.size(), sum_hash),
            same ? "identical" : "DIFFERENT");
        // Share of the digest time not spent in SHA-256: 2.0 ms per digest against 1.5 ms of
        // hashing prints 25%.
        std::printf("  SHA-256 alone in process: %.2f ms (%.0f MB/s); serialisation share %.0f%%\n", sha_only * 1e3,
            mb_per_s(canonical.size(), sha_only), 100.0 * (seconds - sha_only) / seconds);
    }
    std::filesystem::remove_all(scratch);
    return met;
}

// The invoking web view of the benchmark: a fixed page URL.
class BenchWebview final : public shell::Webview {
public:
    explicit BenchWebview(std::string url)
        : m_url(std::move(url))
    {
    }
    std::string label() const override { return "main"; }
    std::expected<std::string, std::string> current_url() const override { return m_url; }
    std::expected<void, std::string> navigate(const std::string&) override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::shared_ptr<shell::Channel> channel(std::uint64_t) override { return nullptr; }

private:
    std::string m_url;
};

// Returns the full byte count, so libcurl treats the response body as consumed; the body is
// dropped.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One POST with a fresh handle, as a client made for one request would.
double bare_post(const std::string& url, const std::string& body)
{
    // A fresh handle per call means no connection reuse, so handle setup, connect and cleanup are
    // all in the timing.
    auto start = Clock::now();
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for timeouts, as a program with several threads requires.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    // Aborts unless the transfer succeeded with status 200, so failed posts never enter the
    // medians.
    if (code != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bare POST failed: %s %ld\n", curl_easy_strerror(code), status);
        std::abort();
    }
    return seconds_since(start);
}

bool redemption_bench()
{
    std::printf("== redemption\n");
    // Must precede any easy handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    httplib::Server server;
    // The ".*" pattern answers any path, so requests reach this handler wherever
    // desktop_authorization_endpoint points on this port.
    server.Post(".*", [](const httplib::Request&, httplib::Response& response) { response.set_content(R"({"approved":true})", "application/json"); });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    // Waits until the server listens, so the first warm-up requests cannot be refused.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    runtime::Runtime runtime(2);
    std::string page = fmt::format("http://localhost:{}/chat", port);
    auto webview = std::make_shared<BenchWebview>(page);
    std::string endpoint = *authorization_client::desktop_authorization_endpoint(page);
    auto message = typical_command_message();
    auto digest_message = message;
    authorization_client::remove_reserved_members(digest_message);
    // The bare POST body holds the digest of the stripped copy and the same id, matching what a
    // redemption sends.
    std::string body = json { { "digest", *authorization_client::authorized_message_digest(digest_message) }, { "id", AUTHORIZATION_ID } }.dump();

    // Runs one redemption on the runtime's executor and blocks on a promise filled by its
    // completion handler. It counts as approved only with no exception and a value in the result;
    // the handoff back to this thread is part of the time.
    auto redeem_once = [&] {
        auto start = Clock::now();
        std::promise<bool> done;
        auto approved = done.get_future();
        asio::co_spawn(runtime.executor(), authorization_client::redeem_authorized_message(webview, AUTHORIZATION_ID, message, [] {}),
            [&done](std::exception_ptr error, std::expected<json, std::string> result) { done.set_value(!error && result.has_value()); });
        if (!approved.get()) {
            std::fprintf(stderr, "redemption failed\n");
            std::abort();
        }
        return seconds_since(start);
    };

    // Two hundred unrecorded pairs warm both paths before measuring.
    for (int i = 0; i < 200; ++i) {
        bare_post(endpoint, body);
        redeem_once();
    }
    constexpr int ROUNDS = 2000;
    std::vector<double> bare, redeemed, added;
    for (int i = 0; i < ROUNDS; ++i) {
        // Alternate the order so that neither side always runs on a freshly warmed path.
        double b = 0, r = 0;
        if (i % 2 == 0) {
            b = bare_post(endpoint, body);
            r = redeem_once();
        } else {
            r = redeem_once();
            b = bare_post(endpoint, body);
        }
        bare.push_back(b * 1e3);
        redeemed.push_back(r * 1e3);
        // Per-round differences are kept separately and printed as a second estimate.
        added.push_back((r - b) * 1e3);
    }
    double bare_median = median(bare);
    double redeemed_median = median(redeemed);
    // The goal is read on the difference of the two medians, which can differ from the median of
    // per-round differences printed below.
    double added_median = redeemed_median - bare_median;
    bool ok = added_median < 1.0;
    std::printf("median added latency over a bare libcurl POST: %.3f ms  %s\n", added_median, ok ? "MET" : "MISSED");
    std::printf("  %d rounds, alternating; bare POST median %.3f ms (p90 %.3f), redemption median %.3f ms (p90 %.3f); median of per-round differences %.3f ms\n",
        ROUNDS, bare_median, percentile(bare, 0.9), redeemed_median, percentile(redeemed, 0.9), median(added));

    // Stop must come before join, or listen_after_bind never returns.
    server.stop();
    listener.join();
    return ok;
}

} // namespace

// Benchmarks run in the order named, and a repeated name runs again. An unknown name exits with 2
// at once, even after earlier benchmarks ran. Otherwise the exit code is 1 if any goal was missed;
// each benchmark runs before && reads met, so a miss never skips the rest.
int main(int argc, char** argv)
{
    std::vector<std::string> selected(argv + 1, argv + argc);
    if (selected.empty())
        selected = { "digest", "redemption" };
    bool met = true;
    for (const auto& name : selected) {
        if (name == "digest")
            met = digest_bench() && met;
        else if (name == "redemption")
            met = redemption_bench() && met;
        else {
            std::fprintf(stderr, "authorization_bench: unknown benchmark '%s' (choose from: digest, redemption)\n", name.c_str());
            return 2;
        }
    }
    return met ? 0 : 1;
}
