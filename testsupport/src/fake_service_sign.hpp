#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "multipart.hpp"

namespace tarvok::test {

// A sign record as the fake service keeps it.
struct FakeSignRecord {
  std::int32_t id = 0;
  std::string account_key;
  nlohmann::ordered_json request;    // the decrypted sign request; null for added records
  std::vector<std::string> updates;  // "update-sign-record-limit" bodies, in arrival order
  std::vector<FormPart> uploads;     // archived files, in arrival order
};

// A file uploaded for review.
struct FakeReviewUpload {
  std::string account_key;
  FormPart part;
};

// The service's side of sign requests, sign records and uploads: registers "sign-v4",
// "update-sign-record-limit" and "upload-v2" on a FakeService. Protocol faults of a sign request
// are refused with result 40 and a reason in stringMessage; a sign password that is not the
// account's with 21 (none given), 22 (none set) or 23 (wrong). Each accepted request raises the
// account's sign count. A review upload is answered with the stored file's link in an array.
class FakeSignActions {
 public:
  using SignReply = std::function<Reply(const nlohmann::ordered_json& request,
                                        std::int32_t record_id, FakeAccount& account)>;

  explicit FakeSignActions(FakeService& service);

  // The account's start date, which enters the key derivation; absent unless set.
  void set_account_from(const std::string& key, std::optional<std::string> account_from);
  // Replaces the answer to an accepted request (default: result 0 naming the new record).
  void set_sign_reply(SignReply reply);

  // Off: records keep only whose they are, not the request, its updates or the files uploaded,
  // and review uploads only their number: what a service running for hours answers from.
  void keep_received(bool keep);
  // Called under the service's lock with each archive upload accepted for a sign record.
  void on_archive_upload(std::function<void(std::int32_t record_id, const FormPart&)> watch);

  std::int32_t add_record(const std::string& account_key);
  std::optional<FakeSignRecord> record(std::int32_t id) const;
  // The stringMessage of every refused sign request, in order.
  std::vector<std::string> refusals() const;
  std::vector<FakeReviewUpload> review_uploads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeService& service_;
};

}  // namespace tarvok::test
