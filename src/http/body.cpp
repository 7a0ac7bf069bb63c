#include "http/body.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace http {
namespace {

// Memory is taken from the budget in steps of this size, so the shared counter is touched rarely.
constexpr int64_t kBudgetStep = 64 * 1024;

}  // namespace

BodyReceiver::BodyReceiver(const Admission& admission, const Request& req,
                           std::filesystem::path tmpDir, MemoryBudget& budget)
    : limit_(admission.limit),
      partLimit_(admission.partLimit),
      tmpDir_(std::move(tmpDir)),
      budget_(budget) {
    if (admission.kind == BodyKind::kForm) {
        const std::string boundary = MultipartBoundary(req.Header("Content-Type"));
        if (!boundary.empty()) {
            multipart_ = std::make_unique<MultipartParser>(boundary, tmpDir_, admission.hashFiles);
        }
    }
}

BodyReceiver::~BodyReceiver() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    budget_.Give(taken_);
}

BodyReceiver::Status BodyReceiver::Feed(std::string_view data) {
    received_ += static_cast<int64_t>(data.size());
    if (received_ > limit_) {
        return Status::kTooLarge;
    }
    if (multipart_) {
        if (!multipart_->Feed(data)) {
            // A malformed body is read to its end and answered as an empty form, as the handler
            // decides.
            failed_ = true;
            multipart_.reset();
            return Status::kOk;
        }
        if (multipart_->CurrentPartSize() > partLimit_) {
            partTooLarge_ = true;
            return Status::kTooLarge;
        }
        // Each part costs bookkeeping besides its bytes.
        const int64_t held = static_cast<int64_t>(multipart_->MemoryHeld());
        if (received_ + static_cast<int64_t>(multipart_->Parts()) * kPartOverhead > limit_) {
            return Status::kTooLarge;
        }
        while (held > taken_) {
            if (!budget_.Take(kBudgetStep)) {
                return Status::kNoMemory;
            }
            taken_ += kBudgetStep;
        }
        return Status::kOk;
    }
    if (failed_) {
        return Status::kOk;
    }
    return keep(data) ? Status::kOk : Status::kFailed;
}

bool BodyReceiver::keep(std::string_view data) {
    if (fd_ < 0) {
        const int64_t need = static_cast<int64_t>(memory_.size() + data.size());
        while (need > taken_ && budget_.Take(kBudgetStep)) {
            taken_ += kBudgetStep;
        }
        if (need <= taken_) {
            memory_.append(data);
            return true;
        }
        if (!spill()) {
            return false;
        }
    }
    return WriteAll(fd_, data);
}

// Moves the body so far to a temporary file and goes on there; the memory goes back to the budget.
bool BodyReceiver::spill() {
    std::error_code ec;
    std::filesystem::create_directories(tmpDir_, ec);
    const auto path = NewTempPath(tmpDir_, "body");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        return false;
    }
    file_ = std::make_shared<TempFile>(path);
    const bool ok = WriteAll(fd_, memory_);
    memory_.clear();
    memory_.shrink_to_fit();
    budget_.Give(taken_);
    taken_ = 0;
    return ok;
}

void BodyReceiver::Finish(Request& req) {
    if (multipart_) {
        req.SetForm(multipart_->Finish().value_or(Form()));
        return;
    }
    if (failed_) {
        req.SetForm(Form());
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        req.SetBodyFile(std::move(file_));
        return;
    }
    req.SetBody(std::move(memory_));
}

}  // namespace http
