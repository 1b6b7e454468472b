#pragma once

// Signatures in the minisign format, verified with libsodium. A public key file is an untrusted
// comment line and the Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file
// is an untrusted comment line, the Base64 of algorithm ("ED": Ed25519 over the BLAKE2b-512 hash
// of the file; "Ed": legacy, over the file itself) + key id + 64-byte signature, a trusted comment
// line, and the Base64 of a global signature over the signature and the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::updates::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment; // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature {};
};

// The key file's text (comment line and key line), or the Base64 of that text as configured.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

// The signature file's text, or the Base64 of the whole file as a manifest carries it.
std::expected<Signature, std::string> parse_signature(std::string_view text);
std::expected<Signature, std::string> parse_signature_base64(std::string_view base64);

// The value of the "version:" field of a trusted comment, when it names one.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// Checks the key id, the signature over the file (streamed through BLAKE2b-512 in the prehashed
// mode) and the global signature over the trusted comment.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
    const std::filesystem::path& file);
std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes);

// Standard Base64 with padding, strictly; nullopt on anything else.
std::optional<std::string> decode_base64(std::string_view text);

} // namespace vantorix::updates::minisign
