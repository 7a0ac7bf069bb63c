#include "zip/layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zip {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint64_t kLocalFixedSize = 30;
constexpr uint64_t kCentralFixedSize = 46;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kEndSize = 22;

constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kVersionStored = 20;
constexpr uint16_t kVersionZip64 = 45;
// Unix in the high byte, so readers take the mode from the external attributes; 4.5 is what we
// write.
constexpr uint16_t kVersionMadeBy = (3 << 8) | kVersionZip64;
constexpr uint16_t kFlagUtf8Names = 1 << 11;
constexpr uint16_t kMethodStored = 0;
// A regular file, rw-r--r--: unzip would otherwise apply whatever mode bits it finds, or none.
constexpr uint32_t kExternalAttributes = 0100644u << 16;

constexpr uint32_t kMax16 = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
// Where a 32-bit field equals 0xFFFFFFFF, readers look for the zip64 value, so the sentinel itself
// already needs the zip64 field.
constexpr bool Needs64(uint64_t v) {
    return v >= kMax32;
}

constexpr uint64_t kMaxArchiveSize = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxPathBytes = 0xFFFF;
// Header bytes joined into one piece stop growing past this.
constexpr size_t kJoinedPieceBytes = 64 * 1024;

void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v & 0xFFFF));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v & kMax32));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t Clamp32(uint64_t v) {
    return Needs64(v) ? kMax32 : static_cast<uint32_t>(v);
}

void CheckPath(const std::string& path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.back() == '/') {
        throw std::invalid_argument(
            "zip: an entry's path must be 1 to 65535 bytes, not a folder: \"" +
            path.substr(0, 200) + "\"");
    }
}

}  // namespace

DosDateTime ToDosDateTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    if (ymd.year() < year{1980}) {
        return {.date = (1 << 5) | 1, .time = 0};  // 1980-01-01 00:00:00
    }
    if (ymd.year() > year{2107}) {
        return {.date = (127 << 9) | (12 << 5) | 31, .time = (23 << 11) | (59 << 5) | 29};
    }
    const hh_mm_ss hms{floor<seconds>(t - day)};
    const int years = static_cast<int>(ymd.year()) - 1980;
    return {
        .date = static_cast<uint16_t>(years << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                                      static_cast<unsigned>(ymd.day())),
        .time = static_cast<uint16_t>(hms.hours().count() << 11 | hms.minutes().count() << 5 |
                                      hms.seconds().count() / 2),
    };
}

Layout::Layout(std::vector<Entry> entries) : entries_(std::move(entries)) {
    headerOffsets_.reserve(entries_.size() + 1);
    centralOffsets_.reserve(entries_.size() + 1);
    // Offsets stay under 2^63 so they also fit an off_t; pos never passes the ceiling, so the
    // subtraction cannot wrap.
    auto advance = [](uint64_t pos, uint64_t by) {
        if (by > kMaxArchiveSize - pos) {
            throw std::invalid_argument("zip: the archive would pass 2^63 bytes");
        }
        return pos + by;
    };
    uint64_t pos = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        CheckPath(entries_[i].path);
        headerOffsets_.push_back(pos);
        pos = advance(pos, localHeaderSize(i));
        pos = advance(pos, entries_[i].size);
    }
    headerOffsets_.push_back(pos);
    // A central record's size depends on its entry's header offset, known only now.
    for (size_t i = 0; i < entries_.size(); ++i) {
        centralOffsets_.push_back(pos);
        pos = advance(pos, centralRecordSize(i));
    }
    centralOffsets_.push_back(pos);
    advance(pos, tailSize());
}

bool Layout::HasZip64End() const {
    return entries_.size() > kMax16 || Needs64(CentralDirectorySize()) ||
           Needs64(CentralDirectoryOffset());
}

bool Layout::sizesNeedZip64(size_t i) const {
    return Needs64(entries_[i].size);
}

bool Layout::offsetNeedsZip64(size_t i) const {
    return Needs64(headerOffsets_[i]);
}

uint64_t Layout::localHeaderSize(size_t i) const {
    // The local zip64 field carries both sizes (8 bytes each) after its 4-byte head, or is absent.
    const uint64_t extra = sizesNeedZip64(i) ? 4 + 16 : 0;
    return kLocalFixedSize + entries_[i].path.size() + extra;
}

uint64_t Layout::centralRecordSize(size_t i) const {
    // The central zip64 field carries only the values that overflow: both sizes, the offset, or
    // all.
    const uint64_t fields = (sizesNeedZip64(i) ? 16 : 0) + (offsetNeedsZip64(i) ? 8 : 0);
    return kCentralFixedSize + entries_[i].path.size() + (fields ? 4 + fields : 0);
}

uint64_t Layout::tailSize() const {
    return (HasZip64End() ? kZip64EndSize + kZip64LocatorSize : 0) + kEndSize;
}

std::string Layout::localHeader(size_t i) const {
    const Entry& e = entries_[i];
    const bool sizes64 = sizesNeedZip64(i);
    const DosDateTime dos = ToDosDateTime(e.modified);
    std::string out;
    out.reserve(localHeaderSize(i));
    Put32(out, kLocalSignature);
    // The same version as the central record says, so the two copies of the header agree.
    Put16(out, sizes64 || offsetNeedsZip64(i) ? kVersionZip64 : kVersionStored);
    Put16(out, kFlagUtf8Names);
    Put16(out, kMethodStored);
    Put16(out, dos.time);
    Put16(out, dos.date);
    Put32(out, e.crc32);
    Put32(out, Clamp32(e.size));  // compressed: stored, so the same
    Put32(out, Clamp32(e.size));
    Put16(out, static_cast<uint16_t>(e.path.size()));
    Put16(out, static_cast<uint16_t>(sizes64 ? 20 : 0));
    out += e.path;
    if (sizes64) {
        Put16(out, kZip64ExtraId);
        Put16(out, 16);
        Put64(out, e.size);  // original
        Put64(out, e.size);  // compressed
    }
    return out;
}

std::string Layout::centralRecord(size_t i) const {
    const Entry& e = entries_[i];
    const bool sizes64 = sizesNeedZip64(i);
    const bool offset64 = offsetNeedsZip64(i);
    const uint16_t fields = (sizes64 ? 16 : 0) + (offset64 ? 8 : 0);
    const DosDateTime dos = ToDosDateTime(e.modified);
    std::string out;
    out.reserve(centralRecordSize(i));
    Put32(out, kCentralSignature);
    Put16(out, kVersionMadeBy);
    Put16(out, sizes64 || offset64 ? kVersionZip64 : kVersionStored);
    Put16(out, kFlagUtf8Names);
    Put16(out, kMethodStored);
    Put16(out, dos.time);
    Put16(out, dos.date);
    Put32(out, e.crc32);
    Put32(out, Clamp32(e.size));
    Put32(out, Clamp32(e.size));
    Put16(out, static_cast<uint16_t>(e.path.size()));
    Put16(out, static_cast<uint16_t>(fields ? 4 + fields : 0));
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes: binary
    Put32(out, kExternalAttributes);
    Put32(out, Clamp32(headerOffsets_[i]));
    out += e.path;
    if (fields) {
        // Fixed order (original size, compressed size, header offset), each only when its 32-bit
        // field holds 0xFFFFFFFF; the disk number never does.
        Put16(out, kZip64ExtraId);
        Put16(out, fields);
        if (sizes64) {
            Put64(out, e.size);
            Put64(out, e.size);
        }
        if (offset64) {
            Put64(out, headerOffsets_[i]);
        }
    }
    return out;
}

std::string Layout::zip64End() const {
    std::string out;
    out.reserve(kZip64EndSize);
    Put32(out, kZip64EndSignature);
    Put64(out, kZip64EndSize - 12);  // the size of what follows this field
    Put16(out, kVersionMadeBy);
    Put16(out, kVersionZip64);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // the disk where the central directory starts
    Put64(out, entries_.size());
    Put64(out, entries_.size());
    Put64(out, CentralDirectorySize());
    Put64(out, CentralDirectoryOffset());
    return out;
}

std::string Layout::zip64Locator() const {
    std::string out;
    out.reserve(kZip64LocatorSize);
    Put32(out, kZip64LocatorSignature);
    Put32(out, 0);                       // the disk with the zip64 end record
    Put64(out, centralOffsets_.back());  // where the zip64 end record starts
    Put32(out, 1);                       // disks in all
    return out;
}

std::string Layout::end() const {
    // Only the fields that overflow hold the sentinel; readers take those from the zip64 end
    // record.
    const auto count = static_cast<uint16_t>(std::min<size_t>(entries_.size(), kMax16));
    std::string out;
    out.reserve(kEndSize);
    Put32(out, kEndSignature);
    Put16(out, 0);  // this disk
    Put16(out, 0);  // the disk where the central directory starts
    Put16(out, count);
    Put16(out, count);
    Put32(out, Clamp32(CentralDirectorySize()));
    Put32(out, Clamp32(CentralDirectoryOffset()));
    Put16(out, 0);  // comment
    return out;
}

size_t Layout::locate(uint64_t pos) const {
    const size_t n = entries_.size();
    if (pos < CentralDirectoryOffset()) {
        const auto it = std::upper_bound(headerOffsets_.begin(), headerOffsets_.end(), pos);
        // The entry's header; settle() moves on to its data when pos is past the header.
        return 2 * (static_cast<size_t>(it - headerOffsets_.begin()) - 1);
    }
    if (pos < centralOffsets_.back()) {
        const auto it = std::upper_bound(centralOffsets_.begin(), centralOffsets_.end(), pos);
        return 2 * n + static_cast<size_t>(it - centralOffsets_.begin()) - 1;
    }
    // Somewhere in the tail; settle() walks past the records that are left out.
    return 3 * n;
}

Layout::Region Layout::region(size_t r) const {
    const size_t n = entries_.size();
    if (r < 2 * n) {
        const size_t i = r / 2;
        if (r % 2 == 0) {
            return {.index = i, .start = headerOffsets_[i], .size = localHeaderSize(i)};
        }
        return {.index = i, .start = DataOffset(i), .size = entries_[i].size};
    }
    if (r < 3 * n) {
        const size_t i = r - 2 * n;
        return {.index = i,
                .start = centralOffsets_[i],
                .size = centralOffsets_[i + 1] - centralOffsets_[i]};
    }
    const bool zip64 = HasZip64End();
    const uint64_t tail = centralOffsets_.back();
    switch (r - 3 * n) {
        case 0:
            return {.index = 0, .start = tail, .size = zip64 ? kZip64EndSize : 0};
        case 1:
            return {.index = 1,
                    .start = tail + (zip64 ? kZip64EndSize : 0),
                    .size = zip64 ? kZip64LocatorSize : 0};
        default:
            return {.index = 2, .start = Size() - kEndSize, .size = kEndSize};
    }
}

std::string Layout::regionBytes(size_t r) const {
    const size_t n = entries_.size();
    if (r < 2 * n) {
        return localHeader(r / 2);  // never asked for a data region
    }
    if (r < 3 * n) {
        return centralRecord(r - 2 * n);
    }
    switch (r - 3 * n) {
        case 0:
            return zip64End();
        case 1:
            return zip64Locator();
        default:
            return end();
    }
}

Layout::Cursor Layout::Read(uint64_t offset, uint64_t length) const {
    if (offset > Size() || length > Size() - offset) {
        throw std::out_of_range("zip: range past the end of the archive");
    }
    return Cursor(*this, offset, length);
}

std::vector<Piece> Layout::Pieces(uint64_t offset, uint64_t length) const {
    Cursor cursor = Read(offset, length);
    std::vector<Piece> pieces;
    while (auto piece = cursor.Next()) {
        pieces.push_back(std::move(*piece));
    }
    return pieces;
}

Layout::Cursor::Cursor(const Layout& layout, uint64_t offset, uint64_t length)
    : layout_(&layout), pos_(offset), end_(offset + length) {
    if (pos_ < end_) {
        region_ = layout.locate(pos_);
        settle();
    }
}

void Layout::Cursor::settle() {
    // Steps over the regions already done, empty files and the zip64 records left out included.
    while (region_ < layout_->regionCount()) {
        const Region r = layout_->region(region_);
        if (pos_ < r.start + r.size) {
            return;
        }
        ++region_;
    }
}

std::optional<Piece> Layout::Cursor::Next() {
    if (pos_ >= end_) {
        return std::nullopt;
    }
    if (layout_->isData(region_)) {
        const Region r = layout_->region(region_);
        const uint64_t take = std::min(end_, r.start + r.size) - pos_;
        FileSlice slice{.entry = r.index, .offset = pos_ - r.start, .length = take};
        pos_ += take;
        settle();
        return slice;
    }
    std::string out;
    while (pos_ < end_ && !layout_->isData(region_) && out.size() < kJoinedPieceBytes) {
        const Region r = layout_->region(region_);
        const uint64_t take = std::min(end_, r.start + r.size) - pos_;
        const std::string bytes = layout_->regionBytes(region_);
        out.append(bytes, pos_ - r.start, take);
        pos_ += take;
        settle();
    }
    return out;
}

}  // namespace zip
