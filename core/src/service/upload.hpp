#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "platform/file_identity.hpp"
#include "runtime/background_tasks.hpp"
#include "runtime/channel.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace tarvok {

struct ApiContext;
struct SignResult;

// One archive upload of a signed file, as the sign record asked for it.
struct ArchiveUploadJob {
  std::int64_t user_id = 0;
  std::string record_id;  // decimal text, sent as X-Record-Id
  std::string file;
  platform::FileState signed_as;  // what the path must still lead to when it is uploaded
};

// Uploads still queued or running, and those given up; shared with the shell, which waits for
// `running` to reach 0 before it exits.
struct UploadTracker {
  rt::Notify changed;  // woken when `running` drops to 0
  std::atomic<std::uint64_t> running{0};
  std::atomic<std::uint64_t> failed{0};

  // Blocks until no upload is queued or running.
  void wait_idle();
};

// One count of `running`, lowered exactly once when the guard goes away, whichever way the
// upload ends (sent, refused by a closed channel, dropped with the queue, finished).
class RunningUpload {
 public:
  explicit RunningUpload(std::shared_ptr<UploadTracker> tracker);
  RunningUpload(RunningUpload&& other) noexcept = default;
  RunningUpload& operator=(RunningUpload&& other) noexcept;
  RunningUpload(const RunningUpload&) = delete;
  RunningUpload& operator=(const RunningUpload&) = delete;
  ~RunningUpload() { finish(); }

  UploadTracker& tracker() const { return *tracker_; }
  void finish();

 private:
  std::shared_ptr<UploadTracker> tracker_;
};

// What travels on the archive-upload channel: the job and its count of `running`.
struct QueuedUpload {
  ArchiveUploadJob job;
  RunningUpload running;
};

using UploadSender = rt::Sender<QueuedUpload>;
using UploadReceiver = rt::Receiver<QueuedUpload>;

// What the application keeps of an account's upload queue.
struct UploadQueueHandle {
  std::shared_ptr<UploadTracker> tracker;
  UploadSender sender;
};

inline constexpr std::size_t kMaxUploadsAtOnce = 3;
inline constexpr int kUploadAttempts = 3;

// The file as a streamed multipart part: opened under a shared lock, its size fixed at open, read
// from the file as it is sent. A file that shrinks meanwhile fails the read.
Result<net::FilePart> file_upload_part(const std::string& path);
// The time-out of one upload of that many bytes.
std::chrono::milliseconds upload_time_limit(std::uint64_t size);

// POSTs the whole file as the multipart part "file" with action "upload-v2"; answers the reply
// text. The file is read under a shared lock, so a file still being signed is refused.
Result<std::string> upload_file_to_service(const ApiContext& api, const std::string& path,
                                           std::string_view for_value,
                                           const std::optional<std::string>& record_id);

// Up to three attempts, 2 s and 5 s apart (through the context's sleeper), holding the permit
// throughout; the outcome goes to the log and the tracker only. Each attempt opens the path anew
// and sends it only while it is the file as signed, compared when it is opened and again once
// its last byte is read; once it is not, the upload ends at once, its last bytes never sent.
void upload_sign_record_file(QueuedUpload upload, const ApiContext& api,
                             rt::FairSemaphore::Permit permit);

// Takes jobs off the channel until it is closed and drained. Permits are taken here, in arrival
// order, and each upload then runs as its own task in `tasks`.
void run_upload_queue(UploadReceiver receiver, std::shared_ptr<const ApiContext> api,
                      rt::BackgroundTasks& tasks);

// The signing side's end of the queue: queues an archive upload for a signed file whose record
// the service wants archived. Never waits.
class ArchiveUploadCallback {
 public:
  ArchiveUploadCallback(const UploadQueueHandle& queue, std::int64_t user_id)
      : tracker_(queue.tracker), sender_(queue.sender), user_id_(user_id) {}

  void enqueue_archive_upload(const SignResult& result);
  void operator()(const SignResult& result) { enqueue_archive_upload(result); }

 private:
  std::shared_ptr<UploadTracker> tracker_;
  UploadSender sender_;
  std::int64_t user_id_;
};

}  // namespace tarvok
