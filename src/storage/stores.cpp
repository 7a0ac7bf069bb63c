#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include "storage/layout.hpp"
#include "storage/store.hpp"
#include "utils/log.hpp"
#include "zip/layout.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

// Zip archives sent at once; more wait their turn.
constexpr size_t kZipThreads = 8;

// Where file `index` of a bundle is stored: its place in the share's folder, unless the record
// names another key (a file sent in chunks stays where its session joined it).
std::string bundleFileKey(const models::FileCodes& share,
                          const std::vector<models::BundleFile>& files, size_t index) {
    return files[index].key.empty() ? BundleFileKey(share.file_path, index) : files[index].key;
}
// How long a zip download waits for a client that takes nothing before it gives up.
constexpr std::chrono::seconds kZipClientStall{120};

std::time_t unixSeconds(utils::TimePoint t) {
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// A file's slice made ready to send: an open local file, or a store's feed that has already
// asked for the bytes (and heard whether they are there).
struct OpenedSlice {
    utils::UniqueFd file = utils::UniqueFd();
    Feed feed = {};
    int64_t offset = 0;
    int64_t length = 0;
};

utils::Result<OpenedSlice> openSlice(ContentStore& store, const StoredFile& file,
                                     const zip::FileSlice& slice) {
    OpenedSlice opened{.offset = static_cast<int64_t>(slice.offset),
                       .length = static_cast<int64_t>(slice.length)};
    auto download = store.Open(file);
    if (!download) {
        return download.error();
    }
    if (download->file.Valid()) {
        opened.file = std::move(download->file);
        return opened;
    }
    auto feed = download->feeder(opened.offset, opened.length);
    if (!feed) {
        return feed.error();
    }
    opened.feed = std::move(*feed);
    return opened;
}

// Sends the slice to the client's socket: straight from a local file by the kernel, or handed to
// the store's feed (which writes to a copy of the socket and says when it is done).
bool sendSlice(OpenedSlice& slice, int socketFd) {
    if (slice.file.Valid()) {
        off_t offset = slice.offset;
        int64_t left = slice.length;
        while (left > 0) {
            const ssize_t sent = ::sendfile(socketFd, slice.file.Get(), &offset,
                                            static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
            if (sent > 0) {
                left -= sent;
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{socketFd, POLLOUT, 0};
                const int polled =
                    ::poll(&ready, 1,
                           static_cast<int>(std::chrono::milliseconds(kZipClientStall).count()));
                if (polled > 0 || (polled < 0 && errno == EINTR)) {
                    continue;
                }
            }
            return false;  // the client is gone or stalled, or the file ended early
        }
        return true;
    }
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) {
        return false;
    }
    const int socketCopy = ::fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    if (socketCopy < 0) {
        ::close(done[0]);
        ::close(done[1]);
        return false;
    }
    slice.feed(socketCopy, done[1]);  // both are the feed's to close
    slice.feed = {};
    char all = 0;
    ssize_t r = 0;
    do {
        r = ::read(done[0], &all, 1);
    } while (r < 0 && errno == EINTR);
    ::close(done[0]);
    return r == 1 && all == 1;
}

// Sends bytes [start, start + length) of the archive: headers as the layout makes them, file bytes
// from the store. False when the client went away, a file could not be read or `pool` began to
// close (checked between pieces, so a closing service waits for no archive). The next file is
// opened while the one before it goes out: an object store takes a round trip or more before its
// first byte, and a bundle of many files would otherwise wait that long for each.
bool sendZipRange(ContentStore& store, const zip::Layout& layout,
                  const std::vector<StoredFile>& files, int64_t start, int64_t length, int socketFd,
                  utils::ThreadPool& pool) {
    // A client gone makes a write fail with EPIPE; its signal is held on this thread instead of
    // ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // Headers and small files are many small writes: corked, they leave in full segments instead
    // of each waiting for the client to acknowledge the one before.
    const int on = 1;
    const int off = 0;
    (void)::setsockopt(socketFd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    auto cursor = layout.Read(static_cast<uint64_t>(start), static_cast<uint64_t>(length));
    // Pieces read ahead of the one being sent, up to and including the next file's slice.
    std::deque<zip::Piece> ahead;
    std::future<utils::Result<OpenedSlice>> next;
    const auto openNext = [&] {
        while (true) {
            if (!ahead.empty() && std::holds_alternative<zip::FileSlice>(ahead.back())) {
                break;
            }
            auto piece = cursor.Next();
            if (!piece) {
                return;
            }
            ahead.push_back(std::move(*piece));
        }
        const auto slice = std::get<zip::FileSlice>(ahead.back());
        next = std::async(std::launch::async, [&store, &files, slice] {
            return openSlice(store, files[slice.entry], slice);
        });
    };
    bool ok = true;
    openNext();
    while (ok && !ahead.empty() && !pool.Closing()) {
        zip::Piece piece = std::move(ahead.front());
        ahead.pop_front();
        if (const auto* bytes = std::get_if<std::string>(&piece)) {
            ok = utils::WriteAllWaiting(socketFd, bytes->data(), bytes->size(), kZipClientStall);
            if (ahead.empty()) {
                openNext();  // nothing opened ahead yet: read on
            }
            continue;
        }
        auto opened = next.get();
        if (!opened) {
            utils::Logf("zip: reading {} failed: {}",
                        files[std::get<zip::FileSlice>(piece).entry].key, opened.error().message);
            ok = false;
            break;
        }
        openNext();
        ok = sendSlice(*opened, socketFd);
    }
    if (next.valid()) {
        // A feed opened but never sent drops its request with it.
        (void)next.get();
    }
    (void)::setsockopt(socketFd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);  // the rest goes now
    return ok && ahead.empty();
}

}  // namespace

ContentStores::ContentStores(config::AppSettings& settings, const config::Paths& paths)
    : settings_(settings),
      dataRoot_(paths.data),
      local_(NewLocalStore(paths, folders_)),
      s3_(NewS3Store(settings, paths)),
      zipFeeds_(std::make_unique<utils::ThreadPool>(kZipThreads)) {}

// The zip threads go first: their jobs read through the stores.
ContentStores::~ContentStores() {
    zipFeeds_.reset();
}

ContentStore& ContentStores::ForNew() {
    return settings_.GetString("file_storage") == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::Of(const models::FileCodes& share) {
    return share.file_store == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::OfSession(const models::UploadChunk& head) {
    return head.store_upload_id.empty() ? *local_ : *s3_;
}

ChunkSession ContentStores::SessionOf(const models::UploadChunk& head) {
    return ChunkSession{.uploadId = head.upload_id,
                        .savePath = SessionSavePath(settings_, head),
                        .storeUploadId = head.store_upload_id,
                        .totalChunks = head.total_chunks};
}

utils::Result<std::string> ContentStores::StoreNew(const FileContent& content,
                                                   std::string_view savePath) {
    ContentStore& store = ForNew();
    if (auto err = store.Save(content, savePath)) {
        return *err;
    }
    return std::string(store.Kind());
}

utils::Result<std::string> ContentStores::StoreBundle(const std::vector<FileContent>& contents,
                                                      std::string_view folder) {
    ContentStore& store = ForNew();
    for (size_t i = 0; i < contents.size(); ++i) {
        if (auto err = store.Save(contents[i], BundleFileKey(folder, i))) {
            for (size_t stored = 0; stored < i; ++stored) {
                (void)store.Remove(BundleFileKey(folder, stored));
            }
            return *err;
        }
    }
    return std::string(store.Kind());
}

utils::Result<Download> ContentStores::Open(const models::FileCodes& share) {
    if (share.IsBundle()) {
        return openZip(share);
    }
    return Of(share).Open(
        StoredFile{.key = share.FullFilePath(), .size = share.size, .stored = share.created_at});
}

utils::Result<Download> ContentStores::OpenBundleFile(const models::FileCodes& share,
                                                      size_t index) {
    const std::vector<models::BundleFile> files = models::BundleFilesOf(share);
    if (index >= files.size()) {
        return utils::Error{"no such file in the bundle", utils::ErrorKind::kNotFound};
    }
    return Of(share).Open(StoredFile{.key = bundleFileKey(share, files, index),
                                     .size = files[index].size,
                                     .stored = share.created_at});
}

utils::Result<Download> ContentStores::openZip(const models::FileCodes& share) {
    const std::vector<models::BundleFile> files = models::BundleFilesOf(share);
    if (files.empty()) {
        return utils::Error{"the bundle's list of files is unreadable",
                            utils::ErrorKind::kNotFound};
    }
    ContentStore& store = Of(share);
    // The creation time stands for every file, so a resumed download gets the same bytes.
    const auto modified =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(share.created_at);
    std::vector<zip::Entry> entries;
    std::vector<StoredFile> stored;
    entries.reserve(files.size());
    stored.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        StoredFile file{.key = bundleFileKey(share, files, i),
                        .size = files[i].size,
                        .stored = share.created_at};
        // Every file is looked for before the reply goes out: a missing one is a 404, never an
        // archive cut short after a 200.
        if (auto err = store.Check(file)) {
            return *err;
        }
        entries.push_back({.path = files[i].path,
                           .size = static_cast<uint64_t>(files[i].size),
                           .crc32 = files[i].crc32,
                           .modified = modified});
        stored.push_back(std::move(file));
    }
    std::shared_ptr<const zip::Layout> layout;
    try {
        layout = std::make_shared<const zip::Layout>(std::move(entries));
    } catch (const std::invalid_argument& e) {
        return utils::Error{fmt::format("the bundle cannot be a zip: {}", e.what())};
    }
    auto shared = std::make_shared<const std::vector<StoredFile>>(std::move(stored));
    utils::ThreadPool& pool = *zipFeeds_;
    return Download{
        .size = static_cast<int64_t>(layout->Size()),
        .modified = unixSeconds(share.created_at),
        .feeder = [&pool, &store, layout, shared](int64_t start,
                                                  int64_t length) -> utils::Result<Feed> {
            return Feed([&pool, &store, layout, shared, start, length](int socketFd, int doneFd) {
                const auto finish = [socketFd, doneFd](bool all) {
                    const char done = all ? 1 : 0;
                    (void)::write(doneFd, &done, 1);
                    ::close(socketFd);
                    ::close(doneFd);
                };
                const bool queued = pool.Submit([&pool, &store, layout, shared, start, length,
                                                 socketFd, finish] {
                    finish(sendZipRange(store, *layout, *shared, start, length, socketFd, pool));
                });
                if (!queued) {
                    finish(false);
                }
            });
        }};
}

std::optional<utils::Error> ContentStores::removeFiles(const models::FileCodes& share) {
    ContentStore& store = Of(share);
    if (!share.IsBundle()) {
        return store.Remove(share.FullFilePath());
    }
    std::optional<utils::Error> first;
    const std::vector<models::BundleFile> files = models::BundleFilesOf(share);
    for (size_t i = 0; i < files.size(); ++i) {
        if (auto err = store.Remove(bundleFileKey(share, files, i)); err && !first) {
            first = std::move(err);
        }
    }
    if (&store == local_.get()) {
        // The files' folder, once empty; the share's folder goes with the empty-folder sweep.
        if (auto folder = ResolveStoredPath(dataRoot_, share.file_path + "/files")) {
            std::error_code ignored;
            fs::remove(*folder, ignored);
        }
    }
    return first;
}

void ContentStores::DeleteFile(const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return;
    }
    if (auto err = removeFiles(share)) {
        utils::Logf("removing the file of share {} failed: {}", share.code, err->message);
    }
}

void ContentStores::Discard(const models::FileCodes& share) {
    DeleteFile(share);
    if (&Of(share) != local_.get()) {
        return;
    }
    if (auto folder = ResolveStoredPath(dataRoot_, share.file_path)) {
        std::error_code ignored;
        fs::remove(*folder, ignored);  // only when empty
    }
}

std::optional<utils::Error> ContentStores::RemoveExpired(const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return std::nullopt;  // a text share names no file
    }
    ContentStore& store = Of(share);
    auto err = removeFiles(share);
    if (err && &store == local_.get()) {
        return std::nullopt;
    }
    return err;
}

std::optional<fs::path> ContentStores::SweptFolder() {
    if (settings_.GetString("file_storage") != kLocalStore) {
        return std::nullopt;
    }
    return ShareDataRoot(dataRoot_);
}

}  // namespace storage
