/*
 * Checks for, downloads, verifies and installs a newer Debian package of the application, then
 * sets up the restart into the installed executable. Updater::check fetches the manifest through a
 * libcurl handle built by prepare_get and passes the body to parse_manifest, which yields a
 * release only when its version is newer than the running one. The release keeps the request
 * headers so download can send them again. download streams the package into a new file owned by a
 * DownloadedPackage and checks it with verify_package against the configured minisign key. install
 * runs the installer with "dpkg -i" only when dpkg lists the running executable, and records that
 * path so restart can store it in the mutex-guarded restart path before asking the app to restart.
 */
#include "updates/updater.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/unique_fd.h"
#include "shell/shell.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/updates_log.h"
#include "util/uuid.h"

// The process environment, passed to posix_spawnp so the installer inherits it.
extern char** environ;

namespace vantorix::updates {

namespace {

using json = nlohmann::json;

// A manifest body over 1 MiB (1,048,576 bytes) stops the transfer inside check's write callback.
constexpr std::size_t MANIFEST_SIZE_LIMIT = 1024 * 1024;
constexpr long MAX_REDIRECTS = 5;

// These deleters let unique_ptr own the easy handle and the header list, so every early return
// frees them.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// A handle for one GET: libcurl reads the proxy variables itself; only http and https, a few
// redirects, the system trust store.
std::expected<std::pair<CurlHandle, HeaderList>, std::string> prepare_get(const std::string& url, const Headers& headers,
    std::chrono::seconds timeout)
{
    // call_once runs the global libcurl initialisation exactly once, even when several threads
    // start requests.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle handle(curl_easy_init());
    if (!handle)
        return std::unexpected(std::string("Could not start an HTTP request"));
    HeaderList list;
    // Each header is sent as "Name: value".
    for (const auto& [name, value] : headers) {
        curl_slist* appended = curl_slist_append(list.get(), fmt::format("{}: {}", name, value).c_str());
        // If appending fails, the list built so far is still owned by list and is freed on return.
        if (!appended)
            return std::unexpected(std::string("Could not start an HTTP request"));
        (void)list.release();
        list.reset(appended);
    }
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    // Only http and https are allowed, for the first request and for redirects, so a redirect
    // cannot switch to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // At most MAX_REDIRECTS (5) redirects are followed; a sixth fails the transfer.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // This limits the whole transfer in seconds, connection and body included; in libcurl a value
    // of 0 means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Stops libcurl from using signals for its timeouts, which matters when requests run on
    // threads other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Vantorix-Desktop-Updater");
    // The handle keeps pointing at the header list, so both are returned together and the caller
    // holds the list until the transfer ends.
    return std::pair { std::move(handle), std::move(list) };
}

// Uses the specific text libcurl wrote into the error buffer when there is one, and otherwise the
// generic text for the code.
std::string curl_error(CURLcode code, const char* detail)
{
    if (detail && *detail)
        return detail;
    return curl_easy_strerror(code);
}

// Shared by download's write and progress callbacks through their user pointers. Each callback
// abort shows up only as a generic curl error, so these flags tell download afterwards which cause
// stopped the transfer.
struct DownloadState {
    int fd = -1;
    bool write_failed = false;
    // Captured inside the callback, because libcurl may change errno before download reads it.
    int write_errno = 0;
    const ProgressCallback* progress = nullptr;
    bool cancelled = false;
};

// Written by set_restart_executable and read by restart_executable, both under RESTART_MUTEX;
// until an install sets it, it names the running image.
std::mutex RESTART_MUTEX;
std::filesystem::path RESTART_EXECUTABLE = "/proc/self/exe";

} // namespace

// Removes this package's own file first, then takes the other's path and leaves the other empty so
// its destructor removes nothing; self-assignment keeps the file.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept
{
    if (this != &other) {
        discard();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

// Removal errors are ignored. Clearing the path makes a second call, or the destructor after an
// explicit discard, do nothing.
void DownloadedPackage::discard()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
    m_path.clear();
}

// Chosen at compile time from the target architecture macros. The result must match a key under
// "platforms" in the manifest, or parse_manifest reports that there is no package for this
// platform.
std::string_view platform_key()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

std::expected<std::optional<UpdateRelease>, std::string> parse_manifest(std::string_view text, std::string_view current_version,
    std::string_view platform)
{
    // Parsing with exceptions disabled turns invalid JSON into a discarded value instead of a
    // throw.
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::unexpected(std::string("The update manifest is not a JSON object"));
    auto version_it = manifest.find("version");
    if (version_it == manifest.end() || !version_it->is_string())
        return std::unexpected(std::string("The update manifest has no version"));
    UpdateRelease release;
    release.version = version_it->get<std::string>();
    // Both versions must parse. A release is returned only when the announced one is strictly
    // greater, so 1.4.0 announced against a running 1.4.0 gives an empty optional, not an error.
    auto announced = parse_semantic_version(release.version);
    if (!announced)
        return std::unexpected(fmt::format("The update manifest's version is invalid: {}", announced.error()));
    auto current = parse_semantic_version(current_version);
    if (!current)
        return std::unexpected(fmt::format("The running version is invalid: {}", current.error()));
    if (!(*announced > *current))
        return std::optional<UpdateRelease> {};

    // notes and pub_date are optional; a missing value or one of the wrong type leaves the field
    // empty.
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
        release.notes = notes->get<std::string>();
    if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string())
        release.pub_date = date->get<std::string>();
    // The platform checks come after the version comparison, so a manifest with no usable package
    // is not an error when nothing newer is announced.
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return std::unexpected(std::string("The update manifest has no platforms"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("The update manifest has no package for {}", platform));
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    // Both url and signature must be non-empty strings.
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
        return std::unexpected(fmt::format("The update manifest has no package address for {}", platform));
    if (signature == entry->end() || !signature->is_string() || signature->get<std::string>().empty())
        return std::unexpected(fmt::format("The update manifest has no signature for {}", platform));
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return std::optional(std::move(release));
}

std::expected<void, std::string> verify_package(const UpdateRelease& release, std::string_view public_key_base64,
    const std::filesystem::path& file)
{
    // The key, the signature and the file signature are checked in that order, and the first
    // failure is returned as it stands.
    auto key = minisign::parse_public_key_base64(public_key_base64);
    if (!key)
        return std::unexpected(key.error());
    auto signature = minisign::parse_signature_base64(release.signature);
    if (!signature)
        return std::unexpected(signature.error());
    if (auto verified = minisign::verify_file(*key, *signature, file); !verified)
        return verified;
    // The manifest itself is not signed: the version it announces must be the one the signer
    // named, or a replayed older package could be offered as a newer version.
    if (auto signed_version = minisign::trusted_comment_version(signature->trusted_comment)) {
        // Both sides go through strip_version_prefix before the comparison; when the trusted
        // comment names no version, this check is skipped.
        if (strip_version_prefix(*signed_version) != strip_version_prefix(release.version))
            return std::unexpected(fmt::format("The signed package is version {}, not the announced version {}", *signed_version,
                release.version));
    }
    return {};
}

Updater::Updater(UpdaterSettings settings, shell::AppHandle* app)
    : m_settings(std::move(settings))
    , m_app(app)
{
}

std::expected<std::optional<UpdateRelease>, std::string> Updater::check(const Headers& headers, std::chrono::seconds timeout)
{
    // An empty optional result means nothing to install: either the server answered 204 or the
    // announced version is not newer.
    if (m_settings.endpoint.empty())
        return std::unexpected(std::string("No update endpoint is configured"));
    auto prepared = prepare_get(m_settings.endpoint, headers, timeout);
    if (!prepared)
        return std::unexpected(prepared.error());
    CURL* h = prepared->first.get();
    struct Body {
        std::string text;
        bool too_large = false;
    } body;
    // The unary + turns the captureless lambda into a plain function pointer for libcurl's C
    // interface. Returning 0 makes libcurl abort the transfer. For example, 1,048,000 bytes
    // already held plus a 1,000-byte chunk exceeds 1,048,576, so the transfer stops.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* body = static_cast<Body*>(user);
            if (body->text.size() + size * count > MANIFEST_SIZE_LIMIT) {
                body->too_large = true;
                return 0;
            }
            body->text.append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // libcurl writes into this buffer during curl_easy_perform, so it must stay alive until the
    // transfer ends.
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    CURLcode code = curl_easy_perform(h);
    // too_large is checked before the curl code, because the abort it caused also makes the code a
    // write error.
    if (body.too_large)
        return std::unexpected(std::string("The update manifest is too large"));
    if (code != CURLE_OK)
        return std::unexpected(fmt::format("Could not fetch the update manifest: {}", curl_error(code, detail)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // 204 No Content means the server has nothing to offer.
    if (status == 204)
        return std::optional<UpdateRelease> {};
    if (status < 200 || status >= 300)
        return std::unexpected(fmt::format("The update server answered with status {}", status));
    // The request headers go with the release so download sends the same headers to the package
    // address.
    auto release = parse_manifest(body.text, m_settings.current_version, platform_key());
    if (release && *release)
        (*release)->headers = headers;
    return release;
}

std::expected<DownloadedPackage, DownloadFailure> Updater::download(const UpdateRelease& release, const ProgressCallback& progress)
{
    // Builds every failure except a cancellation, which download creates separately with cancelled
    // set to true.
    auto failure = [](std::string message) { return std::unexpected(DownloadFailure { false, std::move(message) }); };
    if (!m_settings.data_dir)
        return failure("The application data directory is unavailable");
    std::error_code error;
    // create_directories also succeeds when the directory already exists.
    std::filesystem::create_directories(*m_settings.data_dir, error);
    if (error)
        return failure(fmt::format("Could not create {}: {}", m_settings.data_dir->string(), error.message()));

    // Never whole in memory: straight into an exclusive file that is removed unless it is kept.
    DownloadedPackage package(*m_settings.data_dir / fmt::format(".update-package-{}.deb", util::Uuid::new_v4().hyphenated()));
    // From here the package owns the path, so each later failure return removes the partial file.
    // O_EXCL together with a random name requires a brand-new file, O_NOFOLLOW refuses a symlink
    // at that path, and mode 0600 limits access to the owner.
    runtime::UniqueFd fd(::open(package.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return failure(fmt::format("Could not create the download file: {}", std::strerror(errno)));

    // When the release sets no positive timeout, 900 seconds (15 minutes) is used.
    auto timeout = release.download_timeout.count() > 0 ? release.download_timeout : std::chrono::seconds(900);
    auto prepared = prepare_get(release.url, release.headers, timeout);
    if (!prepared)
        return failure(prepared.error());
    CURL* h = prepared->first.get();
    // An error page is never written into the package file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    DownloadState state { fd.get(), false, 0, &progress, false };
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* state = static_cast<DownloadState*>(user);
            // If the write fails, returning 0 aborts the transfer; the cause is kept in state for
            // the error text.
            if (!runtime::write_all(state->fd, std::string_view(data, size * count))) {
                state->write_failed = true;
                state->write_errno = errno;
                return 0;
            }
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    // Turning progress on is what makes libcurl call the XFERINFOFUNCTION below.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) -> int {
            auto* state = static_cast<DownloadState*>(user);
            // An empty std::function means nobody is listening, and the download continues.
            if (!*state->progress)
                return 0;
            // libcurl reports a total of 0 while the size is unknown; this becomes nullopt instead
            // of a total of zero.
            std::optional<std::uint64_t> known = total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt;
            // If the callback returns false, returning 1 makes libcurl abort the transfer, and
            // cancelled records that the abort was the user's choice.
            if (!(*state->progress)(static_cast<std::uint64_t>(received), known)) {
                state->cancelled = true;
                return 1;
            }
            return 0;
        });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    CURLcode code = curl_easy_perform(h);
    // Cancellation and write failure are checked before the curl code, because each one also
    // produces a non-OK code.
    if (state.cancelled)
        return std::unexpected(DownloadFailure { true, "The download was cancelled" });
    if (state.write_failed)
        return failure(fmt::format("Could not write the update package: {}", std::strerror(state.write_errno)));
    if (code != CURLE_OK)
        return failure(fmt::format("Could not download the update package: {}", curl_error(code, detail)));
    // fsync and close come before verification, so the checked bytes are on disk and the
    // descriptor is closed; errno comes from whichever call failed.
    if (::fsync(fd.get()) != 0 || !fd.close())
        return failure(fmt::format("Could not write the update package: {}", std::strerror(errno)));

    // If verification fails, the package goes out of scope and its file is removed.
    if (auto verified = verify(release, package); !verified)
        return failure(verified.error());
    return package;
}

std::expected<void, std::string> Updater::verify(const UpdateRelease& release, const DownloadedPackage& package)
{
    return verify_package(release, m_settings.public_key, package.path());
}

std::expected<std::filesystem::path, std::string> Updater::installed_executable() const
{
    std::error_code error;
    // canonical resolves the /proc/self/exe link to the real file path, which is the form dpkg's
    // list uses.
    auto executable = std::filesystem::canonical(m_settings.executable, error);
    if (error)
        return std::unexpected(fmt::format("Could not find the running executable: {}", error.message()));
    // dpkg keeps the list of every file an installed package owns.
    std::ifstream list(m_settings.dpkg_info_dir / (m_settings.package_name + ".list"));
    std::string line;
    // Each line is compared for exact equality. A missing or unreadable list file ends the loop at
    // once and leads to the error below.
    while (list && std::getline(list, line))
        if (line == executable.string())
            return executable;
    return std::unexpected(fmt::format(
        "This copy of Vantorix Desktop ({}) was not installed from the {} package, so it cannot update itself. Install the new "
        "version with your package manager instead.",
        executable.string(), m_settings.package_name));
}

std::expected<void, std::string> Updater::install(const DownloadedPackage& package)
{
    auto executable = installed_executable();
    if (!executable)
        return std::unexpected(executable.error());

    std::string path = package.path().string();
    // argv[0] is the installer name, followed by "dpkg -i <package path>"; argv must end with a
    // null pointer.
    std::vector<std::string> arguments = { m_settings.installer, "dpkg", "-i", path };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    updates_log::logger()->info("Installing the update package with {} dpkg -i", m_settings.installer);
    pid_t pid = -1;
    // posix_spawnp searches PATH for the installer and returns an error number instead of setting
    // errno.
    int spawned = ::posix_spawnp(&pid, m_settings.installer.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0)
        return std::unexpected(fmt::format("Could not start the installer {}: {}", m_settings.installer, std::strerror(spawned)));
    // Our own child: reaped here by its pid.
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives up.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("Could not wait for the installer: {}", std::strerror(errno)));
    }
    if (WIFSIGNALED(status))
        return std::unexpected(fmt::format("The installer was ended by signal {}", WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // -1 stands for an end that is neither a normal exit nor a signal.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // pkexec answers 126 when the user dismissed the authentication dialog, 127 when not authorised.
        if (m_settings.installer == "pkexec" && (code == 126 || code == 127))
            return std::unexpected(std::string("The installation was not authorised"));
        return std::unexpected(fmt::format("The installer exited with status {}", code));
    }
    // Recorded only after a successful install, so restart switches executables only when the
    // package was actually replaced.
    m_installed_executable = *executable;
    return {};
}

void Updater::restart()
{
    // After the upgrade the running image is the old, deleted file; the restart starts the new one.
    if (m_installed_executable)
        set_restart_executable(*m_installed_executable);
    // With a null app only the restart path is updated.
    if (m_app)
        m_app->restart();
}

void set_restart_executable(std::filesystem::path path)
{
    std::lock_guard lock(RESTART_MUTEX);
    RESTART_EXECUTABLE = std::move(path);
}

std::filesystem::path restart_executable()
{
    std::lock_guard lock(RESTART_MUTEX);
    return RESTART_EXECUTABLE;
}

} // namespace vantorix::updates
