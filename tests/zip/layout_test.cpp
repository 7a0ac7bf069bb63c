/*
 * Reads archives back out of zip::Layout as an unzip program would and compares what they say with
 * the entries they were built from. ReadBack starts at the end record, goes on to the central
 * directory and follows each offset there to a local header; every byte comes through Bytes, which
 * joins the pieces of one Read. Most tests need no file contents, so entries of several GiB cost
 * nothing. The last test supplies real contents and compares slices with the whole archive.
 */
#include "zip/layout.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zip/crc.hpp"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// A 32-bit field with this value means that the real one is in the zip64 field. A true value of
// 0xFFFFFFFF therefore needs zip64 as well.
constexpr uint32_t kSentinel32 = 0xFFFFFFFF;

// Reads a little-endian number by going from its last byte down to its first: 50 4b 01 02 gives
// 0x02014b50. A read past the end of b throws from at() instead of returning rubbish.
uint64_t Le(std::string_view b, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) {
        v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    }
    return v;
}

// The archive's bytes in [offset, offset + length), with file bytes taken from contents (or, where
// there are none, only headers may be asked for).
std::string Bytes(const zip::Layout& layout, uint64_t offset, uint64_t length,
                  const std::vector<std::string>* contents = nullptr) {
    std::string out;
    auto cursor = layout.Read(offset, length);
    // A piece is either header bytes, ready to append, or a FileSlice that names a range of one
    // entry's file. Neither kind may be empty.
    while (auto piece = cursor.Next()) {
        if (const auto* bytes = std::get_if<std::string>(&*piece)) {
            EXPECT_FALSE(bytes->empty());
            out += *bytes;
            continue;
        }
        const auto& slice = std::get<zip::FileSlice>(*piece);
        EXPECT_GT(slice.length, 0u);
        if (contents == nullptr) {
            ADD_FAILURE() << "file bytes in a range of headers, at " << offset;
            // Without contents there is nothing to copy from, so the loop cannot go on.
            return out;
        }
        out += contents->at(slice.entry).substr(slice.offset, slice.length);
        // substr shortens a slice that runs past the end of the file without complaint, so the
        // bounds are checked separately.
        EXPECT_LE(slice.offset + slice.length, contents->at(slice.entry).size());
    }
    EXPECT_EQ(out.size(), length);
    return out;
}

// A local header or central record as read back, with the zip64 field's values resolved the way
// readers resolve them.
struct Header {
    uint16_t madeBy = 0;  // central only
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // central only
    uint32_t externalAttributes = 0;
    std::string name;
    bool hasZip64 = false;
    size_t zip64Values = 0;  // how many 64-bit values its zip64 field carries
    // The length of the whole record with its variable parts, used to step to what follows it.
    uint64_t headerSize = 0;
};

// Reads the extra fields and takes from the zip64 one a value for each 32-bit field that holds the
// sentinel, in the fixed order; the field must carry those and nothing more.
void ResolveZip64(std::string_view extra, std::vector<uint64_t*> wanted, Header& h) {
    // Each extra field is a 2-byte id, a 2-byte size and then that many bytes, so the next one
    // starts 4 + size further on. The pointers in wanted lead into h, whose sentinels are
    // overwritten in place with the 64-bit values.
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint64_t id = Le(extra, at, 2);
        const uint64_t size = Le(extra, at + 2, 2);
        if (id == 0x0001) {
            h.hasZip64 = true;
            h.zip64Values = size / 8;
            EXPECT_EQ(size % 8, 0u);
            EXPECT_EQ(h.zip64Values, wanted.size());
            // Bounded by both counts, so that a field with too few values fails the check above
            // without a read beyond its data.
            for (size_t k = 0; k < wanted.size() && k < h.zip64Values; ++k) {
                *wanted[k] = Le(extra, at + 4 + 8 * k, 8);
            }
        }
        at += 4 + size;
    }
}

// A central record has 46 fixed bytes, then the name, the extra fields and the comment, whose
// lengths are in the fixed part. The sizes and the offset come out resolved.
Header ReadCentral(std::string_view cd, size_t at) {
    EXPECT_EQ(Le(cd, at, 4), 0x02014b50u) << "at " << at;
    Header h;
    h.madeBy = static_cast<uint16_t>(Le(cd, at + 4, 2));
    h.versionNeeded = static_cast<uint16_t>(Le(cd, at + 6, 2));
    h.flags = static_cast<uint16_t>(Le(cd, at + 8, 2));
    h.method = static_cast<uint16_t>(Le(cd, at + 10, 2));
    h.time = static_cast<uint16_t>(Le(cd, at + 12, 2));
    h.date = static_cast<uint16_t>(Le(cd, at + 14, 2));
    h.crc = static_cast<uint32_t>(Le(cd, at + 16, 4));
    h.compressed = Le(cd, at + 20, 4);
    h.size = Le(cd, at + 24, 4);
    const size_t nameLength = Le(cd, at + 28, 2);
    const size_t extraLength = Le(cd, at + 30, 2);
    const size_t commentLength = Le(cd, at + 32, 2);
    h.externalAttributes = static_cast<uint32_t>(Le(cd, at + 38, 4));
    h.offset = Le(cd, at + 42, 4);
    h.name = cd.substr(at + 46, nameLength);
    std::vector<uint64_t*> wanted;
    // The zip64 field puts the full size before the compressed size, the reverse of their order in
    // the fixed part. Another order here would swap the two values.
    for (uint64_t* field : {&h.size, &h.compressed, &h.offset}) {
        if (*field == kSentinel32) {
            wanted.push_back(field);
        }
    }
    ResolveZip64(cd.substr(at + 46 + nameLength, extraLength), wanted, h);
    h.headerSize = 46 + nameLength + extraLength + commentLength;
    return h;
}

// Reads twice: the 30 fixed bytes give the lengths of the name and the extra fields, and with
// those the whole header can be fetched. No contents are passed to Bytes, so a length that reaches
// into file data fails the test.
Header ReadLocal(const zip::Layout& layout, uint64_t offset) {
    const std::string fixed = Bytes(layout, offset, 30);
    EXPECT_EQ(Le(fixed, 0, 4), 0x04034b50u) << "at " << offset;
    const size_t nameLength = Le(fixed, 26, 2);
    const size_t extraLength = Le(fixed, 28, 2);
    const std::string b = Bytes(layout, offset, 30 + nameLength + extraLength);
    Header h;
    h.versionNeeded = static_cast<uint16_t>(Le(b, 4, 2));
    h.flags = static_cast<uint16_t>(Le(b, 6, 2));
    h.method = static_cast<uint16_t>(Le(b, 8, 2));
    h.time = static_cast<uint16_t>(Le(b, 10, 2));
    h.date = static_cast<uint16_t>(Le(b, 12, 2));
    h.crc = static_cast<uint32_t>(Le(b, 14, 4));
    h.compressed = Le(b, 18, 4);
    h.size = Le(b, 22, 4);
    h.name = b.substr(30, nameLength);
    // A local zip64 field carries both sizes whenever it is there.
    std::vector<uint64_t*> wanted;
    if (h.size == kSentinel32 || h.compressed == kSentinel32) {
        EXPECT_EQ(h.size, kSentinel32);
        EXPECT_EQ(h.compressed, kSentinel32);
        wanted = {&h.size, &h.compressed};
    }
    ResolveZip64(std::string_view(b).substr(30 + nameLength), wanted, h);
    h.headerSize = b.size();
    return h;
}

// The archive read from its end, as a reader finds it.
struct Archive {
    bool zip64End = false;
    // Kept as written, sentinels included, so that tests can check the classic record apart from
    // the resolved values below.
    uint64_t endCount = 0;  // the classic end record's own fields
    uint64_t endDirectorySize = 0;
    uint64_t endDirectoryOffset = 0;
    uint64_t count = 0;  // resolved
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
    std::vector<Header> central;
    std::vector<Header> local;
};

// Fills an Archive from the end backwards. The classic record's values count unless a zip64
// locator precedes it, in which case those of the zip64 record replace them. The checks along the
// way also require that the parts lie next to each other without gaps.
Archive ReadBack(const zip::Layout& layout) {
    Archive a;
    const uint64_t size = layout.Size();
    const std::string end = Bytes(layout, size - 22, 22);
    EXPECT_EQ(Le(end, 0, 4), 0x06054b50u);
    EXPECT_EQ(Le(end, 20, 2), 0u);  // no comment, so the record is last
    a.endCount = Le(end, 10, 2);
    // The number of entries on this disk must equal the total, as the archive is never split.
    EXPECT_EQ(Le(end, 8, 2), a.endCount);
    a.endDirectorySize = Le(end, 12, 4);
    a.endDirectoryOffset = Le(end, 16, 4);
    a.count = a.endCount;
    a.directorySize = a.endDirectorySize;
    a.directoryOffset = a.endDirectoryOffset;

    // An archive too short for a locator must skip this, or the unsigned subtraction would wrap
    // round to a huge offset.
    if (size >= 22 + 20) {
        // Without a locator these 20 bytes are the tail of the last central record, which has at
        // least 46, so no file bytes are asked for.
        const std::string locator = Bytes(layout, size - 22 - 20, 20);
        a.zip64End = Le(locator, 0, 4) == 0x07064b50;
        if (a.zip64End) {
            // The total number of disks.
            EXPECT_EQ(Le(locator, 16, 4), 1u);
            const uint64_t at = Le(locator, 8, 8);
            // The zip64 record of 56 bytes must end exactly where the locator begins.
            EXPECT_EQ(at + 56, size - 22 - 20);
            const std::string z = Bytes(layout, at, 56);
            EXPECT_EQ(Le(z, 0, 4), 0x06064b50u);
            // The record's own size field leaves out the 4-byte signature and the 8 bytes of the
            // field itself, hence 44.
            EXPECT_EQ(Le(z, 4, 8), 56u - 12);
            EXPECT_EQ(Le(z, 14, 2), 45u);
            EXPECT_EQ(Le(z, 24, 8), Le(z, 32, 8));
            a.count = Le(z, 32, 8);
            a.directorySize = Le(z, 40, 8);
            a.directoryOffset = Le(z, 48, 8);
        }
    }

    const std::string cd = Bytes(layout, a.directoryOffset, a.directorySize);
    size_t at = 0;
    // The loop may read one record more than the count, so a surplus record shows up in the size
    // check below while a wrong count cannot make it run on.
    while (at < cd.size() && a.central.size() <= a.count) {
        a.central.push_back(ReadCentral(cd, at));
        at += a.central.back().headerSize;
    }
    EXPECT_EQ(at, cd.size());
    EXPECT_EQ(a.central.size(), a.count);
    // The directory must reach right up to the end records: 22 bytes for the classic one, and 56 +
    // 20 more when the zip64 record and its locator are there.
    EXPECT_EQ(a.directoryOffset + a.directorySize, size - 22 - (a.zip64End ? 76 : 0));
    // The offsets are already resolved, so local headers past 4 GiB are found too, and local[i]
    // belongs to central[i].
    for (const Header& c : a.central) {
        a.local.push_back(ReadLocal(layout, c.offset));
    }
    return a;
}

// Only the sizes are given, with no bytes behind them. The CRC is a made-up value that the tests
// look for again in both headers.
std::vector<zip::Entry> EntriesOfSizes(const std::vector<uint64_t>& sizes) {
    std::vector<zip::Entry> entries;
    for (size_t i = 0; i < sizes.size(); ++i) {
        entries.push_back({.path = "f" + std::to_string(i), .size = sizes[i], .crc32 = 0x1234567u});
    }
    return entries;
}

TEST(ZipLayout, Zip64FieldsAppearOnlyWhereAValueOverflows) {
    // Entry i's header starts after i headers of 30 + 2 bytes ("f0", "f1", …) and the files before
    // it.
    constexpr uint64_t kFirstHeader = 30 + 2;
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        std::vector<bool> sizes64;   // per entry: both sizes in its zip64 fields
        std::vector<bool> offset64;  // per entry: its header offset in its central zip64 field
        bool zip64End;
    };
    // The limits are tried from both sides. A first file of 0xFFFFFFFE - 32 bytes behind its
    // 32-byte header puts the second header at 0xFFFFFFFE, which still fits in 32 bits; one byte
    // more puts it at the sentinel, so the offset moves to the zip64 field.
    const std::vector<Case> cases = {
        {"small files", {10, 0, 3}, {false, false, false}, {false, false, false}, false},
        // The directory starts past 4 GiB, so the end needs zip64; the entry itself does not.
        {"4 GiB - 2", {0xFFFFFFFE}, {false}, {false}, true},
        {"4 GiB - 1, the sentinel itself", {0xFFFFFFFF}, {true}, {false}, true},
        {"5 GiB", {5 * kGiB}, {true}, {false}, true},
        {"an offset past 4 GiB from earlier entries",
         {3 * kGiB, 2 * kGiB - 1, 100},
         {false, false, false},
         {false, false, true},
         true},
        {"the second header at 4 GiB - 2",
         {0xFFFFFFFE - kFirstHeader, 1},
         {false, false},
         {false, false},
         true},
        {"the second header at 4 GiB - 1",
         {0xFFFFFFFF - kFirstHeader, 1},
         {false, false},
         {false, true},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zip::Layout layout(EntriesOfSizes(c.sizes));
        const Archive a = ReadBack(layout);
        ASSERT_EQ(a.central.size(), c.sizes.size());
        EXPECT_EQ(a.zip64End, c.zip64End);
        // Each field of the classic end record holds the sentinel exactly when its value overflows.
        EXPECT_EQ(a.endDirectoryOffset == kSentinel32, a.directoryOffset >= kSentinel32);
        EXPECT_EQ(a.endDirectorySize == kSentinel32, a.directorySize >= kSentinel32);
        EXPECT_EQ(a.endCount, c.sizes.size());

        // Added up here from the headers as read and the expected sizes, so the offsets are
        // checked against a sum that does not come from the layout's own accessors.
        uint64_t nextHeader = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            SCOPED_TRACE(i);
            const Header& central = a.central[i];
            const Header& local = a.local[i];
            EXPECT_EQ(central.name, "f" + std::to_string(i));
            EXPECT_EQ(local.name, central.name);
            EXPECT_EQ(central.size, c.sizes[i]);
            EXPECT_EQ(central.compressed, c.sizes[i]);
            EXPECT_EQ(local.size, c.sizes[i]);
            EXPECT_EQ(local.compressed, c.sizes[i]);
            EXPECT_EQ(central.offset, nextHeader);
            EXPECT_EQ(layout.HeaderOffset(i), nextHeader);
            EXPECT_EQ(layout.DataOffset(i), nextHeader + local.headerSize);
            nextHeader += local.headerSize + c.sizes[i];

            const bool any64 = c.sizes64[i] || c.offset64[i];
            EXPECT_EQ(local.hasZip64, c.sizes64[i]);
            EXPECT_EQ(central.hasZip64, any64);
            // The two sizes go into the field together and the offset on its own, so a central
            // record carries 0, 1, 2 or 3 values.
            EXPECT_EQ(central.zip64Values, (c.sizes64[i] ? 2u : 0u) + (c.offset64[i] ? 1u : 0u));
            EXPECT_EQ(central.versionNeeded, any64 ? 45 : 20);
            // The local header names the same version even when only the offset needs zip64,
            // although it has no zip64 field itself in that case.
            EXPECT_EQ(local.versionNeeded, central.versionNeeded);

            // Stored, UTF-8 names, no data descriptor; made on Unix as a plain rw-r--r-- file.
            for (const Header* h : {&central, &local}) {
                EXPECT_EQ(h->method, 0);
                EXPECT_EQ(h->flags, 1 << 11);
                EXPECT_EQ(h->crc, 0x1234567u);
            }
            // The high byte of this field is the host system, and 3 means Unix. That is what gives
            // the upper 16 bits of the attributes their meaning as a file mode.
            EXPECT_EQ(central.madeBy >> 8, 3);
            EXPECT_EQ(central.externalAttributes >> 16, 0100644u);
        }
        EXPECT_EQ(a.directoryOffset, nextHeader);
    }
}

TEST(ZipLayout, MoreThan65535EntriesNeedTheZip64EndRecord) {
    struct Case {
        size_t count;
        bool zip64End;
    };
    // With 65,535 entries the classic field holds 0xFFFF as the true count. From 65,536 on it
    // holds the same 0xFFFF as a sentinel, and the count comes from the zip64 record.
    for (const Case c : {Case{65'535, false}, Case{65'536, true}, Case{70'000, true}}) {
        SCOPED_TRACE(c.count);
        // All files are empty, so even 70,000 entries make a directory of less than 4 MB, and the
        // count alone can call for zip64.
        const zip::Layout layout(EntriesOfSizes(std::vector<uint64_t>(c.count, 0)));
        const Archive a = ReadBack(layout);
        EXPECT_EQ(a.zip64End, c.zip64End);
        EXPECT_EQ(a.count, c.count);
        EXPECT_EQ(a.endCount, std::min<size_t>(c.count, 0xFFFF));
        // The directory is small, so its size and offset stay in the classic record too.
        EXPECT_EQ(a.endDirectorySize, a.directorySize);
        EXPECT_EQ(a.endDirectoryOffset, a.directoryOffset);
        EXPECT_EQ(a.central.back().name, "f" + std::to_string(c.count - 1));
    }
}

// A DOS date packs the years since 1980 into 7 bits, the month into 4 and the day into 5; a time
// packs hours, minutes and half the seconds into 5, 6 and 5. March 14, 2026 is 46, 3, 14, or
// 0x5C6E, and 15:09:27 is 15, 9, 13, or 0x792D, which reads back as 26 seconds.
TEST(ZipLayout, ModifiedTimesAreDosTimesInUtc) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        sys_seconds t;
        int year, month, day, hour, minute, second;
    };
    // Seven bits of years reach from 1980 to 1980 + 127 = 2107. Times outside are moved to the
    // nearest end instead of wrapping into a wrong year.
    const std::vector<Case> cases = {
        {"odd second rounds down", sys_days{2026y / 3 / 14} + 15h + 9min + 27s, 2026, 3, 14, 15, 9,
         26},
        {"first instant", sys_days{1980y / 1 / 1}, 1980, 1, 1, 0, 0, 0},
        {"before 1980 clamps", sys_days{1970y / 1 / 1}, 1980, 1, 1, 0, 0, 0},
        {"last instant", sys_days{2107y / 12 / 31} + 23h + 59min + 59s, 2107, 12, 31, 23, 59, 58},
        {"after 2107 clamps", sys_days{2200y / 6 / 1}, 2107, 12, 31, 23, 59, 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zip::Layout layout({{.path = "a", .modified = c.t}});
        const Header h = ReadBack(layout).central.at(0);
        EXPECT_EQ((h.date >> 9) + 1980, c.year);
        EXPECT_EQ((h.date >> 5) & 0xF, c.month);
        EXPECT_EQ(h.date & 0x1F, c.day);
        EXPECT_EQ(h.time >> 11, c.hour);
        EXPECT_EQ((h.time >> 5) & 0x3F, c.minute);
        EXPECT_EQ((h.time & 0x1F) * 2, c.second);
    }
}

TEST(ZipLayout, RefusesPathsAZipNameCannotHoldAndRangesPastTheEnd) {
    // The name length is a 16-bit field, so 0xFFFF bytes is the longest name that fits, and
    // 0x10000 would be stored as 0. Empty names and names that end in a slash are refused as well.
    EXPECT_NO_THROW(zip::Layout({{.path = std::string(0xFFFF, 'a')}}));
    for (const std::string& path :
         {std::string(), std::string(0x10000, 'a'), std::string("dir/")}) {
        // Traces the length, as the path itself can be 65,536 characters long.
        SCOPED_TRACE(path.size());
        EXPECT_THROW(zip::Layout({{.path = path}}), std::invalid_argument);
    }
    const zip::Layout layout({{.path = "a", .size = 3}});
    // An empty range right at the end is valid. One byte from there is not, nor is an offset past
    // the end, even with length zero.
    EXPECT_NO_THROW(layout.Read(layout.Size(), 0));
    EXPECT_THROW(layout.Read(layout.Size(), 1), std::out_of_range);
    EXPECT_THROW(layout.Read(layout.Size() + 1, 0), std::out_of_range);
}

// A resumed download asks for any slice; it must be exactly that slice of the archive sent before.
TEST(ZipLayout, EverySliceEqualsThatSliceOfTheWholeArchive) {
    std::mt19937 rng(11);
    std::vector<std::string> contents = {"hello\n", std::string(300, '\0'), "", "x", "tail bytes"};
    // Filled before the CRCs are taken below. In a run of equal bytes, a slice taken from the
    // wrong place would still compare equal.
    for (char& ch : contents[1]) {
        ch = static_cast<char>(rng());
    }
    const std::vector<std::string> paths = {"a.txt", "dir/b.bin", "empty", "photos/2026/ä.jpg",
                                            "z"};
    std::vector<zip::Entry> entries;
    for (size_t i = 0; i < contents.size(); ++i) {
        entries.push_back({.path = paths[i],
                           .size = contents[i].size(),
                           .crc32 = zip::Crc32(contents[i]),
                           .modified = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}});
    }
    const zip::Layout layout(entries);
    const uint64_t size = layout.Size();
    const std::string whole = Bytes(layout, 0, size, &contents);
    ASSERT_EQ(whole.size(), size);
    // The same entries give the same bytes, so a resumed download may come from a layout built
    // anew.
    EXPECT_EQ(Bytes(zip::Layout(entries), 0, size, &contents), whole);
    // Comparing slices with the whole only shows that the layout agrees with itself; this shows
    // that each file's bytes are where DataOffset says.
    for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(whole.substr(layout.DataOffset(i), contents[i].size()), contents[i]);
    }

    struct Slice {
        const char* name;
        uint64_t offset, length;
    };
    const uint64_t cd = layout.CentralDirectoryOffset();
    // The slices cross each kind of border. File 1 has 300 bytes, so a start at 295 takes its last
    // five and then five of the next header. The slice across the empty file runs from the last
    // byte of file 1 to the single byte of file 3, and the one into the end record takes three
    // directory bytes and the 22 of that record.
    const std::vector<Slice> slices = {
        {"first byte", 0, 1},
        {"whole", 0, size},
        {"zero length at the start", 0, 0},
        {"zero length in the middle", size / 2, 0},
        {"zero length at the end", size, 0},
        {"last byte", size - 1, 1},
        {"middle", size / 3, size / 3},
        {"header into data", layout.DataOffset(1) - 3, 10},
        {"data into the next header", layout.DataOffset(1) + 295, 10},
        {"across the empty file", layout.HeaderOffset(2) - 1,
         layout.DataOffset(3) - layout.HeaderOffset(2) + 2},
        {"last data into the directory", cd - 2, 5},
        {"directory into the end record", size - 25, 25},
    };
    for (const Slice& s : slices) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Bytes(layout, s.offset, s.length, &contents), whole.substr(s.offset, s.length));
    }
    // And every start, short and to the end.
    for (uint64_t offset = 0; offset < size; ++offset) {
        SCOPED_TRACE(offset);
        for (uint64_t length : {uint64_t{1}, uint64_t{7}, size - offset}) {
            // Near the end the short lengths are cut to what is left: at size - 3, a length of 7
            // becomes 3.
            length = std::min(length, size - offset);
            ASSERT_EQ(Bytes(layout, offset, length, &contents), whole.substr(offset, length));
        }
    }
}

}  // namespace
