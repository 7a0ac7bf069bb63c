// The plan of a zip archive of stored files: where every header and every file's bytes go, and its
// exact size, known before a byte is sent. Any byte range of the archive can be served from it,
// with the headers generated on the spot and the file bytes read straight from the stored files, so
// a download resumed with a Range request gets the same bytes as the first try and no archive is
// ever written anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zip {

// One file of the archive. The path is already cleaned: UTF-8, '/' between folders, no leading '/'.
// Folders are implied by the paths and get no entries of their own.
struct Entry {
    std::string path = {};
    uint64_t size = 0;
    uint32_t crc32 = 0;  // of the whole file (CombineCrc32 joins the chunks' CRCs)
    std::chrono::system_clock::time_point modified = {};
};

// Date and time the way zip headers keep them: two-second steps, 1980 to 2107, no time zone.
struct DosDateTime {
    uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
    uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
};
// In UTC, so the same instant gives the same bytes whatever zone the server runs in. Times outside
// the range are clamped to its ends.
DosDateTime ToDosDateTime(std::chrono::system_clock::time_point t);

// Bytes [offset, offset + length) of the file of entry `entry` (its index in the layout).
struct FileSlice {
    size_t entry = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const FileSlice&) const = default;
};

// A run of the archive: header bytes made by the layout, or a file's bytes to read. Never empty.
using Piece = std::variant<std::string, FileSlice>;

// The archive: store method (no compression), UTF-8 names, CRC and sizes in the local headers (no
// data descriptors), zip64 records only where a size, an offset or the entry count needs them. The
// same entries in the same order always give the same bytes: nothing here reads a clock.
//
// Memory: the layout keeps the entries and two offsets per entry (about 16 bytes plus the path);
// every header and central directory record is generated when a range reaches it, never kept. So
// 70,000 entries cost a few MiB however much of the archive is read.
class Layout {
public:
    class Cursor;

    // Throws std::invalid_argument for a path that is empty, ends in '/' or is longer than 65,535
    // bytes (a zip name's length field), or when the archive would pass 2^63 bytes: the caller
    // cleans paths and sizes come from stored files, so either is a bug.
    explicit Layout(std::vector<Entry> entries);

    uint64_t Size() const { return centralOffsets_.back() + tailSize(); }
    size_t EntryCount() const { return entries_.size(); }
    const Entry& GetEntry(size_t i) const { return entries_[i]; }
    // Where entry i's local header starts, and where its file's bytes start after it.
    uint64_t HeaderOffset(size_t i) const { return headerOffsets_[i]; }
    uint64_t DataOffset(size_t i) const { return headerOffsets_[i] + localHeaderSize(i); }
    uint64_t CentralDirectoryOffset() const { return headerOffsets_.back(); }
    uint64_t CentralDirectorySize() const {
        return centralOffsets_.back() - centralOffsets_.front();
    }
    // True when the archive ends with the zip64 end record and its locator before the classic end
    // record.
    bool HasZip64End() const;

    // Walks bytes [offset, offset + length) one piece at a time. Throws std::out_of_range when the
    // range passes the end of the archive. The cursor refers to this layout, which must outlive it.
    Cursor Read(uint64_t offset, uint64_t length) const;
    // The same pieces, all at once: fine for a bounded range; a whole large archive is better
    // walked.
    std::vector<Piece> Pieces(uint64_t offset, uint64_t length) const;

private:
    // The archive is a row of regions: each entry's local header and its data, then each entry's
    // central record, then the zip64 end record, its locator (both empty when not needed) and the
    // end record.
    struct Region {
        size_t index = 0;
        uint64_t start = 0;
        uint64_t size = 0;
    };
    size_t regionCount() const { return 3 * entries_.size() + 3; }
    size_t locate(uint64_t pos) const;
    Region region(size_t r) const;
    bool isData(size_t r) const { return r < 2 * entries_.size() && r % 2 == 1; }
    std::string regionBytes(size_t r) const;

    uint64_t localHeaderSize(size_t i) const;
    uint64_t centralRecordSize(size_t i) const;
    uint64_t tailSize() const;
    bool sizesNeedZip64(size_t i) const;
    bool offsetNeedsZip64(size_t i) const;

    std::string localHeader(size_t i) const;
    std::string centralRecord(size_t i) const;
    std::string zip64End() const;
    std::string zip64Locator() const;
    std::string end() const;

    std::vector<Entry> entries_;
    std::vector<uint64_t> headerOffsets_;   // one per entry, then the central directory's start
    std::vector<uint64_t> centralOffsets_;  // one per entry, then the central directory's end
};

// Hands out the pieces of one range in order. Header bytes that follow one another are joined into
// one piece of up to about 64 KiB, so a run of small files or the central directory is not written
// a record at a time, and no more than that is held at once.
class Layout::Cursor {
public:
    // The next piece, or nothing once the range is done.
    std::optional<Piece> Next();
    uint64_t Remaining() const { return end_ - pos_; }

private:
    friend class Layout;
    Cursor(const Layout& layout, uint64_t offset, uint64_t length);
    void settle();

    const Layout* layout_;
    size_t region_ = 0;
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
};

}  // namespace zip
