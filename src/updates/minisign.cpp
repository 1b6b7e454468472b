/*
 * Parses minisign public keys and signature files and checks update packages against them with
 * libsodium's Ed25519. Parsing copies the key id and the raw key or signature bytes out of Base64
 * lines into PublicKey and Signature. Each verify call first checks that the key ids match and
 * that the global signature covers the signature plus its trusted comment. Only then does it check
 * the package itself, either signed directly or, in the prehashed mode, through its BLAKE2b hash.
 * sodium_ready initialises libsodium on first use.
 */
#include "updates/minisign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "runtime/unique_fd.h"

namespace vantorix::updates::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

bool sodium_ready()
{
    // A function-local static runs sodium_init only once, even when the first calls are
    // concurrent; later calls return the stored result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text)
{
    // CR and LF are stripped only from the end; only spaces and tabs are stripped from the front.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Lines without their terminators ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A "\r" before "\n" is dropped so CRLF text splits like LF text; a last line with no
        // terminator still counts, and text ending in "\n" adds no empty line after it.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::expected<void, std::string> check_message(const PublicKey& key, const Signature& signature, const unsigned char* message,
    std::size_t length)
{
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
        return std::unexpected(std::string("The signature does not match the update package"));
    return {};
}

std::expected<void, std::string> check_key_and_comment(const PublicKey& key, const Signature& signature)
{
    if (!sodium_ready())
        return std::unexpected(std::string("The signature library could not be initialised"));
    if (key.key_id != signature.key_id)
        return std::unexpected(std::string("The update was signed with a different key"));
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // a changed comment or a swapped-in signature fails here.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
            global.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("The signature's trusted comment does not match its signature"));
    return {};
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text)
{
    if (!sodium_ready())
        return std::nullopt;
    // Four Base64 characters give at most three bytes; the extra three bytes leave room for a
    // final short group.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // end must reach the end of text, so trailing characters that are not Base64 make the decode
    // fail instead of being ignored.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text)
{
    // The key line is the one that is not a comment; a bare key line is accepted too.
    std::optional<std::string_view> key_line;
    for (auto line : lines_of(text)) {
        line = trim(line);
        if (line.empty() || line.starts_with(UNTRUSTED_PREFIX))
            continue;
        if (key_line)
            return std::unexpected(std::string("The update public key has more than one key line"));
        key_line = line;
    }
    if (!key_line)
        return std::unexpected(std::string("The update public key has no key line"));
    auto bytes = decode_base64(*key_line);
    // A public key decodes to 42 bytes: a two-byte algorithm tag, an 8-byte key id and the 32-byte
    // Ed25519 key, copied out below at offsets 2 and 10.
    if (!bytes || bytes->size() != 42)
        return std::unexpected(std::string("The update public key is not a minisign public key"));
    if (bytes->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("The update public key uses an unsupported algorithm"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64)
{
    // Takes the whole key file, comment line included, as one Base64 string and hands the decoded
    // text to the ordinary parser.
    auto text = decode_base64(trim(base64));
    if (!text)
        return std::unexpected(std::string("The update public key is not valid Base64"));
    return parse_public_key(*text);
}

std::expected<Signature, std::string> parse_signature(std::string_view text)
{
    auto lines = lines_of(text);
    // Trailing blank lines are dropped so that a file ending in extra newlines still has exactly
    // four lines.
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    if (lines.size() != 4)
        return std::unexpected(std::string("The update signature is not a minisign signature file"));
    if (!lines[0].starts_with(UNTRUSTED_PREFIX))
        return std::unexpected(std::string("The update signature has no untrusted comment"));
    auto main = decode_base64(trim(lines[1]));
    // The signature line decodes to 74 bytes: the tag, the 8-byte key id and the 64-byte
    // signature.
    if (!main || main->size() != 74)
        return std::unexpected(std::string("The update signature line is malformed"));
    Signature signature;
    // "ED" marks the prehashed mode and "Ed" the legacy mode, in which the package bytes
    // themselves are signed.
    if (main->compare(0, 2, "ED") == 0)
        signature.prehashed = true;
    else if (main->compare(0, 2, "Ed") == 0)
        signature.prehashed = false;
    else
        return std::unexpected(std::string("The update signature uses an unsupported algorithm"));
    std::memcpy(signature.key_id.data(), main->data() + 2, 8);
    std::memcpy(signature.signature.data(), main->data() + 10, 64);
    if (!lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected(std::string("The update signature has no trusted comment"));
    // Everything after the prefix is kept exactly as written, since the global signature covers
    // these bytes.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global = decode_base64(trim(lines[3]));
    if (!global || global->size() != 64)
        return std::unexpected(std::string("The update signature's global signature is malformed"));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view base64)
{
    auto text = decode_base64(trim(base64));
    if (!text)
        return std::unexpected(std::string("The update signature is not valid Base64"));
    return parse_signature(*text);
}

std::optional<std::string> trusted_comment_version(std::string_view trusted_comment)
{
    // Fields are "name:value", separated by tabs (minisign's own) or spaces.
    while (!trusted_comment.empty()) {
        // For "timestamp:1\tversion:2.1 file:x" this returns "2.1"; the first version field wins.
        auto end = trusted_comment.find_first_of(" \t");
        auto field = trusted_comment.substr(0, end);
        if (field.starts_with("version:"))
            return std::string(field.substr(8));
        if (end == std::string_view::npos)
            break;
        trusted_comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes)
{
    if (auto checked = check_key_and_comment(key, signature); !checked)
        return checked;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // In the legacy mode the whole input is the signed message; otherwise the message is the
    // input's 64-byte BLAKE2b hash.
    if (!signature.prehashed)
        return check_message(key, signature, data, bytes.size());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    return check_message(key, signature, hash.data(), hash.size());
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file)
{
    if (auto checked = check_key_and_comment(key, signature); !checked)
        return checked;
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process executes.
    runtime::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(fmt::format("Could not open the update package: {}", std::strerror(errno)));

    // The prehashed mode streams the file; the legacy mode signs the file itself, which
    // libsodium can only check whole.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string whole;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(fmt::format("Could not read the update package: {}", std::strerror(errno)));
        if (count == 0)
            break;
        // Only one of state and whole is filled, depending on the mode; the hash state is
        // initialised either way.
        if (signature.prehashed)
            crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(count));
        else
            whole.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
    }
    // The legacy check holds the whole file in memory, so the package size sets how much memory it
    // uses.
    if (!signature.prehashed)
        return check_message(key, signature, reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_message(key, signature, hash.data(), hash.size());
}

} // namespace vantorix::updates::minisign
