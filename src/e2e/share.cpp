/*
 * Seals a share's manifest and files and opens them again, moving content through a 1 MiB block.
 * The manifest is stream 0 under the metadata key and travels as base64; it must be complete
 * before the content is sealed, because it supplies each content stream's prefix and expected
 * size. SealContent writes the streams back to back with nothing between them, and OpenContent
 * finds the borders by computing SealedSize from the manifest. A receiver therefore runs
 * OpenManifest first and hands its result to OpenContent.
 */
#include "e2e/share.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "utils/sha256.hpp"

namespace e2e {
namespace {

constexpr size_t kBlock = 1 << 20;  // bytes read at a time
// Keeps SealedSize far from overflowing int64_t: 2^50 plaintext bytes add only about 2^38 bytes of
// tags.
constexpr int64_t kMaxStreamBytes = int64_t{1} << 50;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

utils::Error systemError(const std::string& what) {
    return utils::Error{what + ": " + std::strerror(errno)};
}

// Reads up to `size` bytes, fewer only at the file's end; -1 on an error.
ssize_t readFully(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        // An interrupted call moved no bytes, so it is tried again. Short reads are added up,
        // which lets callers take 0 to mean the end.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

utils::Result<Prefix> prefixOf(std::string_view hex) {
    auto bytes = utils::HexDecode(hex);
    if (!bytes || bytes->size() != kPrefixSize) {
        return utils::Error{"a nonce prefix is not 16 hex digits"};
    }
    Prefix prefix{};
    std::copy(bytes->begin(), bytes->end(), prefix.begin());
    return prefix;
}

// Writes sealed bytes to the file and to its digest.
class CipherOut {
public:
    explicit CipherOut(int fd) : fd_(fd) {}
    bool Put(std::string_view sealed) {
        sha_.Update(sealed.data(), sealed.size());
        size_ += static_cast<int64_t>(sealed.size());
        return writeFully(fd_, sealed);
    }
    SealedContent Done() { return {.size = size_, .sha256 = sha_.HexDigest()}; }

private:
    int fd_;
    utils::Sha256 sha_;
    int64_t size_ = 0;
};

}  // namespace

utils::Json Manifest::ToJson() const {
    utils::Json list = utils::Json::array();
    for (const ManifestFile& file : files) {
        utils::Json entry{
            {"prefix", utils::HexEncode(std::string_view(
                           reinterpret_cast<const char*>(file.prefix.data()), file.prefix.size()))},
            {"size", file.size},
            {"type", file.type}};
        if (kind != "text") {
            entry["path"] = file.path;
        }
        list.push_back(std::move(entry));
    }
    utils::Json json{{"files", std::move(list)}, {"kind", kind}, {"version", kVersion}};
    if (name) {
        json["name"] = *name;
    }
    return json;
}

utils::Result<Manifest> Manifest::FromJson(const utils::Json& json) {
    const utils::Error bad{"the share's manifest is malformed"};
    if (!json.is_object() || !json.contains("version") || json["version"] != kVersion) {
        return utils::Error{"the share's manifest is not of version 1"};
    }
    Manifest manifest;
    if (!json.contains("kind") || !json["kind"].is_string() || !json.contains("files") ||
        !json["files"].is_array() || json["files"].empty()) {
        return bad;
    }
    manifest.kind = json["kind"].get<std::string>();
    if (manifest.kind != "text" && manifest.kind != "file" && manifest.kind != "bundle") {
        return utils::Error{"the share's manifest names a kind this client does not know"};
    }
    // A text or a file is exactly one stream; only a bundle may hold more, and an empty list was
    // refused above.
    if (manifest.kind != "bundle" && json["files"].size() != 1) {
        return bad;
    }
    if (json.contains("name")) {
        if (!json["name"].is_string()) {
            return bad;
        }
        manifest.name = json["name"].get<std::string>();
    }
    for (const utils::Json& entry : json["files"]) {
        if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_integer() ||
            !entry.contains("prefix") || !entry["prefix"].is_string() ||
            (entry.contains("type") && !entry["type"].is_string())) {
            return bad;
        }
        ManifestFile file{.size = entry["size"].get<int64_t>(),
                          .type = entry.value("type", std::string())};
        if (file.size < 0 || file.size > kMaxStreamBytes) {
            return bad;
        }
        if (manifest.kind != "text") {
            if (!entry.contains("path") || !entry["path"].is_string()) {
                return bad;
            }
            file.path = entry["path"].get<std::string>();
        }
        auto prefix = prefixOf(entry["prefix"].get<std::string>());
        if (!prefix) {
            return prefix.error();
        }
        file.prefix = *prefix;
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

// The division counts the whole records and the + 1 is the last one, which each stream has: 0
// bytes give 16, 65535 give 65551, and 65536 give 65568, as the last record is then a bare tag.
// OpenContent cuts the ciphertext by this figure, so it must match what Sealer produces.
int64_t SealedSize(int64_t plain) {
    return plain + int64_t{kTagSize} * (plain / kRecordSize + 1);
}

int64_t ContentSize(const Manifest& manifest) {
    int64_t total = 0;
    for (const ManifestFile& file : manifest.files) {
        total += SealedSize(file.size);
    }
    return total;
}

// Each group of 3 bytes fills 24 bits that are read out as four 6-bit indexes. A short group is
// filled up with zero bits, and its n bytes give n + 1 characters before the padding. The single
// byte 0x4d makes v 0x4d0000, indexes 19 and 16, and so TQ==.
std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t j = 0; j < 3; ++j) {
            v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (size_t j = 0; j < 4; ++j) {
            out += j <= n ? kBase64[(v >> (18 - 6 * j)) & 63] : '=';
        }
    }
    return out;
}

utils::Result<std::string> Base64Decode(std::string_view text) {
    const utils::Error bad{"not standard base64"};
    if (text.size() % 4 != 0) {
        return bad;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        size_t pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // strchr also finds the terminating zero of the alphabet, so without this test a zero
            // byte in the text would pass for index 64.
            const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
            // Padding counts only in the third or fourth place of the last group; elsewhere '=' is
            // not in the alphabet and is refused. Once padding has begun no other character may
            // follow, so TQ=A fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (at == nullptr || pad > 0) {
                return bad;
            }
            v = (v << 6) | static_cast<uint32_t>(at - kBase64);
        }
        // TQ== gives v 0x4d0000 and the one byte 0x4d; TR== gives 0x4d1000, whose low 16 bits are
        // not zero, and is refused.
        const size_t n = 3 - pad;
        // Bits below the last byte must be zero, so one text has one decoding.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
            return bad;
        }
        for (size_t j = 0; j < n; ++j) {
            out += static_cast<char>((v >> (16 - 8 * j)) & 0xff);
        }
    }
    return out;
}

std::string SealManifest(const Keys& keys, const Parameters& params, const Manifest& manifest,
                         const Prefix& prefix) {
    Sealer sealer(keys.metadata, params, 0, prefix);
    // The prefix goes in front unsealed, because the opener needs it to form the first nonce.
    // Changing it is still noticed: the nonce is then wrong and the tag fails.
    std::string sealed(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    sealed += sealer.Add(manifest.ToJson().dump());
    sealed += sealer.Finish();
    return Base64Encode(sealed);
}

utils::Result<Manifest> OpenManifest(const Keys& keys, const Parameters& params,
                                     std::string_view sealedBase64) {
    // The length is tested before decoding, so an oversized text is not decoded at all. The least
    // that can pass is 24 bytes: the prefix and the tag of an empty record.
    auto sealed = sealedBase64.size() <= kMaxManifestChars
                      ? Base64Decode(sealedBase64)
                      : utils::Result<std::string>(utils::Error{"too long"});
    if (!sealed || sealed->size() < kPrefixSize + kTagSize) {
        return utils::Error{"the share's sealed manifest is malformed"};
    }
    Prefix prefix{};
    std::copy(sealed->begin(), sealed->begin() + kPrefixSize, prefix.begin());
    Opener opener(keys.metadata, params, 0, prefix);
    auto body = opener.Add(std::string_view(*sealed).substr(kPrefixSize));
    if (!body) {
        return body.error().Wrap("the share's manifest");
    }
    auto last = opener.Finish();
    if (!last) {
        return last.error().Wrap("the share's manifest");
    }
    // Parsed only once Finish has shown that nothing is cut off. The last argument turns
    // exceptions off, so bad JSON comes back as a discarded value.
    const utils::Json json = utils::Json::parse(*body + *last, nullptr, false);
    if (json.is_discarded()) {
        return utils::Error{"the share's manifest is not JSON"};
    }
    return Manifest::FromJson(json);
}

// Writes from the current position of `fd` and leaves it open. On an error part of the ciphertext
// may already be written, and the caller has to discard it.
utils::Result<SealedContent> SealContent(const Keys& keys, const Parameters& params,
                                         const Manifest& manifest,
                                         const std::vector<Source>& sources, int fd) {
    if (sources.size() != manifest.files.size()) {
        return utils::Error{"as many sources as the manifest has files are needed"};
    }
    CipherOut out(fd);
    std::string block(kBlock, '\0');
    for (size_t i = 0; i < sources.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        // Numbers start at 1, as 0 is the manifest; OpenContent counts the same way, so the order
        // of the files must not change between sealing and opening.
        Sealer sealer(keys.content, params, static_cast<uint32_t>(i + 1), file.prefix);
        int64_t read = 0;
        // An empty path means bytes in memory. An empty text skips the loop, and Finish still
        // writes its 16-byte record.
        if (sources[i].path.empty()) {
            const std::string_view bytes = sources[i].bytes;
            for (size_t at = 0; at < bytes.size(); at += kBlock) {
                if (!out.Put(sealer.Add(bytes.substr(at, kBlock)))) {
                    return systemError("cannot write the sealed share");
                }
            }
            read = static_cast<int64_t>(bytes.size());
        } else {
            const std::string name = sources[i].path.string();
            const int in = ::open(sources[i].path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                return systemError("cannot read " + name);
            }
            for (;;) {
                // A full block is exactly 16 records, so Sealer keeps nothing back. A file of
                // 1048676 bytes gives 1048832 sealed bytes from the first block and 116 from
                // Finish: 1048948, as SealedSize says.
                const ssize_t n = readFully(in, block.data(), block.size());
                if (n < 0) {
                    ::close(in);
                    return systemError("cannot read " + name);
                }
                if (n == 0) {
                    break;
                }
                read += n;
                if (!out.Put(sealer.Add(std::string_view(block.data(), static_cast<size_t>(n))))) {
                    ::close(in);
                    return systemError("cannot write the sealed share");
                }
            }
            ::close(in);
            // Compared before Finish, so a file that grew or shrank never gets a last record.
            if (read != file.size) {
                return utils::Error{name + " changed while it was being sealed"};
            }
        }
        if (read != file.size) {
            return utils::Error{"a text's size is not the one in the manifest"};
        }
        if (!out.Put(sealer.Finish())) {
            return systemError("cannot write the sealed share");
        }
    }
    return out.Done();
}

std::optional<utils::Error> OpenContent(const Keys& keys, const Parameters& params,
                                        const Manifest& manifest, const CipherReader& read,
                                        const PlainWriter& write) {
    std::string block(kBlock, '\0');
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        Opener opener(keys.content, params, static_cast<uint32_t>(i + 1), file.prefix);
        // More empty pieces can follow this one, when a read completes no record or the last
        // record is empty, so a writer has to tell streams apart by the index.
        if (auto err = write(i, {})) {
            return err;
        }
        int64_t opened = 0;
        // The stream's own bytes: a file cut short gives fewer, and the opener then finds its
        // last record missing.
        for (int64_t left = SealedSize(file.size); left > 0;) {
            // Asks for no more than this stream still has, since the next one's records need
            // another prefix and number. An empty file still has 16 bytes to read.
            const int64_t n =
                read(block.data(), static_cast<size_t>(std::min<int64_t>(left, kBlock)));
            if (n < 0) {
                return utils::Error{"cannot read the downloaded share"};
            }
            if (n == 0) {
                break;
            }
            left -= n;
            auto plain = opener.Add(std::string_view(block.data(), static_cast<size_t>(n)));
            if (!plain) {
                return plain.error();
            }
            opened += static_cast<int64_t>(plain->size());
            if (auto err = write(i, *plain)) {
                return err;
            }
        }
        auto last = opener.Finish();
        if (!last) {
            return last.error();
        }
        opened += static_cast<int64_t>(last->size());
        // The sizes differ when the final stream is whole but shorter than the manifest says, as
        // reading then just stops at the end. The test comes before the last piece is written.
        if (opened != file.size) {
            return utils::Error{"a stream's size is not the one in the manifest"};
        }
        if (auto err = write(i, *last)) {
            return err;
        }
    }
    char extra = 0;
    // Only 0 passes, so a reader must answer 0 at its end, even when asked again after an earlier
    // 0.
    if (read(&extra, 1) != 0) {
        return utils::Error{"the share holds bytes after its last stream"};
    }
    return std::nullopt;
}

std::optional<utils::Error> OpenContent(const Keys& keys, const Parameters& params,
                                        const Manifest& manifest, int fd,
                                        const PlainWriter& write) {
    return OpenContent(
        keys, params, manifest,
        [fd](char* data, size_t size) -> int64_t { return readFully(fd, data, size); }, write);
}

}  // namespace e2e
