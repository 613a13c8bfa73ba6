/*
 * Signs one file in place. sign_file looks up and locks the file, prepares its digests, picks a
 * certificate and asks the service to sign. finish_accepted then checks the returned PKCS#7, adds
 * local time-stamp tokens when asked, and embeds and verifies the result. Each stage goes to the
 * context's progress callback, and after the service replies every outcome is written back to its
 * sign record. Errors carry a SignFailCode, and the first code attached is kept. sign_file_task
 * turns the result into a SignResult, and the context's EntryGate bounds only the write step.
 */
#include "sign/pipeline.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "authenticode/embed.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/prepare.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "formats/der.hpp"
#include "platform/file_identity.hpp"
#include "runtime/task_guard.hpp"
#include "service/api.hpp"
#include "service/models.hpp"
#include "service/sign_fail.hpp"
#include "service/sign_record.hpp"
#include "service/sign_request.hpp"
#include "sign/apple_format.hpp"
#include "sign/cert_choice.hpp"
#include "sign/request_texts.hpp"
#include "timestamp/gate.hpp"
#include "timestamp/stamp.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kTarget = "tarvok_core::sign";

// Wraps a code and message into an Error carrying a SignFailError, which SignFailError::find later
// recovers.
Error sign_fail(SignFailCode code, std::string message) {
  return SignFailError{code, std::move(message)}.to_error();
}

// The error as the final sign failure: its own code when it carries one, else the given one;
// the message is always the whole chain.
Error as_sign_fail(const Error& error, SignFailCode fallback) {
  SignFailCode code = fallback;
  // An inner code wins over the fallback, so a time-stamp or merge failure keeps its code when a
  // caller wraps it as local.
  if (auto found = SignFailError::find(error)) code = found->code;
  return sign_fail(code, error.text());
}

template <typename T>
Result<T> coded(Result<T> result, SignFailCode code) {
  // Tags only an error that has no code yet, so a more specific code set deeper down keeps
  // priority.
  if (!result && !SignFailError::find(result.error())) result.error().with(code);
  return result;
}

std::string file_name_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  // Only the last path component is sent, and bytes that are not UTF-8 are decoded lossily rather
  // than refused.
  return utf8::decode_lossy(as_bytes(name));
}

// Holds references into sign_file's locals, so it must not outlive that call. timestamp_ms is a
// field so the failure record in sign_file still gets the time-stamp time when a later step fails.
struct Accepted {
  const SignContext& ctx;
  const std::string& path;
  const SignResultBundle& reply;
  int held = -1;  // the chosen file, still open after the write has taken the prepared one
  std::uint64_t timestamp_ms = 0;
};

// What follows the service's acceptance; takes the prepared file over and drops it on failure.
Result<SignOutcome> finish_accepted(Accepted& a, PreparedFile prepared, std::uint64_t cloud_ms,
                                    rt::SteadyTime total_start) {
  const SignContext& ctx = a.ctx;
  if (!a.reply.digest_signed)
    return fail(sign_fail(SignFailCode::LocalFail, "sign-v4 无 digestSigned"));
  // Whitespace around the text is trimmed before decoding, and any Base64 error becomes a
  // LocalFail.
  auto blob = encoding::from_base64(text::trim(*a.reply.digest_signed));
  if (!blob) {
    return fail(sign_fail(SignFailCode::LocalFail, "digestSigned 不是合法的 Base64"));
  }
  TRY_ASSIGN(der::DerNode root,
             coded(with_context(parse_pkcs7(*blob), "服务器返回的不是合法 PKCS#7"),
                   SignFailCode::LocalFail));
  TRY_ASSIGN(auto signers, coded(list_signer_infos(root), SignFailCode::LocalFail));
  std::vector<Bytes> signatures;
  // Each SignerInfo's signature value is the OCTET STRING child found by der_child_by_tag.
  // signatures keeps these values in signer order, and the time-stamp tokens follow that order.
  for (const der::IndexPath& p : signers) {
    const der::DerNode* node = der::der_node_at_path(root, p);
    if (node == nullptr || node->tag != der::kTagSequence) {
      return fail(
          sign_fail(SignFailCode::LocalFail, fmt::format("SignerInfo 不是 SEQUENCE（tag={:#04x}）",
                                                         node ? node->tag : std::uint8_t{0})));
    }
    const der::DerNode* value = der::der_child_by_tag(node->children, der::kTagOctetString);
    if (value == nullptr)
      return fail(sign_fail(SignFailCode::LocalFail, "SignerInfo 里找不到 signature"));
    signatures.emplace_back(value->content().begin(), value->content().end());
  }
  // The same signature values as a set, so duplicates collapse; it goes to the embed job beside
  // the ordered list.
  const std::set<Bytes> round(signatures.begin(), signatures.end());

  const auto mode = ctx.timestamp_mode.kind;
  // Only Auto and Server stamp locally. Cloud asks for the time stamp through the request, and
  // Disabled adds none.
  if (mode == TimestampMode::Kind::Auto || mode == TimestampMode::Kind::Server) {
    report_stage(ctx, a.path, SignStage::Timestamp);
    const auto ts_start = ctx.runtime.now();
    TRY_ASSIGN(
        std::vector<Bytes> tokens,
        coded(timestamp::stamp_signatures(ctx.timestamp_mode, signatures, *ctx.timestamp_state),
              SignFailCode::TimestampFail));
    a.timestamp_ms = elapsed_ms(ctx.runtime, ts_start);
    // Token i goes to signer i. Signer paths are listed afresh on each pass, after the previous
    // pass edited the tree, and more tokens than signers fail.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      TRY_ASSIGN(auto now_signers, coded(list_signer_infos(root), SignFailCode::TimestampFail));
      der::DerNode* signer =
          i < now_signers.size() ? der::der_node_at_path(root, now_signers[i]) : nullptr;
      if (signer == nullptr) {
        return fail(sign_fail(SignFailCode::TimestampFail, fmt::format("没有第 {} 个签名者", i)));
      }
      // Any older time-stamp token or countersignature is removed first, so each signer ends with
      // only the new token.
      remove_unauthenticated_attribute(signer->children, kOidTimestampToken);
      remove_unauthenticated_attribute(signer->children, kOidCountersignature);
      TRY(coded(add_unauthenticated_attribute(*signer, kOidTimestampToken, tokens[i]),
                SignFailCode::TimestampFail));
    }
  }

  // Past this point the file changes: an end of the program waits for this write, and drops the
  // file unchanged when it has not begun.
  std::optional<EntryGate::Pass> writing =
      ctx.writes ? ctx.writes->enter() : std::optional<EntryGate::Pass>();
  // With a gate present, an empty pass means it has closed, and the file stays as it was. enter()
  // may block here while the gate is held.
  if (ctx.writes && !writing) {
    return fail(sign_fail(SignFailCode::LocalFail, std::string(kProgramEndingText)));
  }
  report_stage(ctx, a.path, SignStage::Write);
  TRY(coded(rotate_nested_signatures(root, true), SignFailCode::MergeFail));
  // A catalogue gets no digest list. One time stamp per signature is expected unless stamping is
  // disabled, so Cloud expects them too: two signatures give 2 in Server or Cloud mode and 0 in
  // Disabled mode. The Verify callback copies the path.
  EmbedJob job{
      std::move(prepared.file),
      der::encode_der_node(root),
      prepared.format == SignFormat::Cat ? DigestList{} : prepared.digests,
      round,
      [&ctx, path = a.path] { report_stage(ctx, path, SignStage::Verify); },
      mode == TimestampMode::Kind::Disabled ? 0 : static_cast<std::uint64_t>(signatures.size()),
      ctx.append,
      prepared.format,
  };
  // An exception thrown while embedding becomes an error here instead of leaving the task.
  Result<Embedded> embedded =
      rt::guard_task("签名线程异常", [&] { return embed_signature(std::move(job)); });
  writing.reset();  // the record below is no write: an ending program does not wait for it
  if (!embedded) return fail(as_sign_fail(embedded.error(), SignFailCode::LocalFail));
  const VerifyReport& report = embedded->report;
  log::info(kTarget, "签名校验通过: {} 个签名, {} 个时间戳", report.signatures, report.timestamps);
  // What the archive upload, which opens the path again later, must find there: the file as the
  // sign's last check found it, so that a write landing after that check is never uploaded.
  const platform::FileState signed_as = embedded->signed_as;

  SignTimings timings;
  timings.total_ms = elapsed_ms(ctx.runtime, total_start);
  timings.cloud_ms = cloud_ms;
  timings.timestamp_ms = a.timestamp_ms;
  // Local time is the part of the total that the two remote waits do not cover. A total of 5000 ms
  // with cloud 3000 and time stamp 1500 leaves 500; if rounding makes the remote part larger,
  // local time is 0.
  const std::uint64_t remote = cloud_ms + a.timestamp_ms;
  timings.local_ms = timings.total_ms > remote ? timings.total_ms - remote : 0;
  timings.cloud_timestamp = mode == TimestampMode::Kind::Cloud;
  // On success the record gets an empty failure text. The refusal path passes none, and the
  // failure path passes a code name.
  update_sign_record(a.reply.record_id, *ctx.api, a.held, std::string(), cloud_ms, a.timestamp_ms,
                     embedded->written);
  return SignOutcome{a.reply.record_id, a.reply.not_upload_reason, report, timings, signed_as};
}

std::optional<platform::FileIdentity> chosen_identity(const SignContext& ctx,
                                                      const std::string& path) {
  // No map, or a path not in it, means the file is opened as it is found.
  if (!ctx.chosen_files) return std::nullopt;
  auto it = ctx.chosen_files->find(path);
  if (it == ctx.chosen_files->end()) return std::nullopt;
  return it->second;
}

Error not_the_chosen_file() {
  return sign_fail(SignFailCode::LocalFail,
                   "文件已不是选择时的那个文件（可能已被替换），未签名，请重新选择后再签名");
}

}  // namespace

void report_sign_progress(const SignContext& ctx, const std::string& path,
                          const SignStageEvent& event) {
  if (ctx.progress) ctx.progress(path, event);
}

void report_stage(const SignContext& ctx, const std::string& path, SignStage stage) {
  SignStageEvent event;
  event.stage = stage;
  report_sign_progress(ctx, path, event);
}

// Seconds and leftover nanoseconds are converted separately and the sum saturates. A span of
// 2.3456 s gives 2 s and 345,600,000 ns, so 2000 + 345 = 2345 ms; a zero or negative span gives 0.
std::uint64_t elapsed_ms(const rt::Runtime& runtime, rt::SteadyTime since) {
  const auto d = runtime.now() - since;
  if (d.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  const std::uint64_t ms = s * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

std::optional<std::string> template_for_algorithm(
    const std::vector<std::pair<DigestAlgorithm, std::string>>& templates, DigestAlgorithm id) {
  for (const auto& [alg, text] : templates) {
    if (alg == id) return text;
  }
  return std::nullopt;
}

Result<SignOutcome> sign_file(const SignContext& ctx, const std::string& path) {
  const auto total_start = ctx.runtime.now();
  const std::string file_name = file_name_of(path);
  const sign::RequestedDigests requested{ctx.sha1, ctx.sha256, ctx.sha384, ctx.sha512};
  const std::vector<DigestAlgorithm> ids = sign::requested_algorithms(requested);
  // This error has no sign-failure code, so sign_file_task reports it as LocalFail.
  if (ids.empty()) return fail("no digest algorithm selected");

  // The one lookup of the path: all that follows, up to the record, works on the file it found.
  const auto chosen = chosen_identity(ctx, path);
  Result<FoundFile> looked_up = find_regular_file(path);
  if (!looked_up) {
    // A chosen file gone, or something else in its place, is not what was chosen; a failed
    // lookup for any other reason (descriptors, access) says that reason.
    const auto e = looked_up.error().os_errno();
    // A lookup error with no errno counts as the chosen file being gone, like a missing entry or a
    // path component that is no longer a directory.
    if (chosen && (!e || *e == ENOENT || *e == ENOTDIR)) return fail(not_the_chosen_file());
    return fail(std::move(looked_up.error()));
  }
  FoundFile found = std::move(*looked_up);
  if (chosen && found.identity() != *chosen) {
    return fail(not_the_chosen_file());  // before the open, which may make it writable
  }
  // From here the locked file is moved along: first into the prepare step, then into the embed
  // job.
  TRY_ASSIGN(LockedFile file, lock_found_file(std::move(found)));
  TRY_ASSIGN(sign::AppleFormat apple, sign::detect_apple_format(file.fd()));
  if (apple != sign::AppleFormat::None) {
    return fail(sign_fail(SignFailCode::LocalFail,
                          "当前版本不支持签名 pkg / dmg 文件，请使用 macOS 版本客户端"));
  }

  if (ctx.timestamp_state && ctx.background) {
    // Needs both the time-stamp state and a place to run the probe; without either, no probe
    // starts here.
    timestamp::probe_if_stale(ctx.timestamp_state, *ctx.background);
  }

  report_stage(ctx, path, SignStage::Digest);
  TRY_ASSIGN(PreparedFile prepared, prepare_locked_file(std::move(file), ids));
  // A second descriptor of the same file. The sign records written after prepared.file has moved
  // into the embed job can still refer to the file through it.
  TRY_ASSIGN(const platform::UniqueFd held, duplicate_descriptor(prepared.file));
  // The file would stay judged by its first signature, so it must verify before we ask for more.
  if (ctx.append) {
    // With append, the signature already in the file must check out first. A failure keeps its own
    // code or becomes MergeFail.
    if (auto base = check_nesting_base(prepared.file, prepared.format); !base) {
      return fail(as_sign_fail(base.error(), SignFailCode::MergeFail));
    }
  }

  Result<std::vector<Cert>> certs =
      ctx.cert_cache->get_or_try([&] { return fetch_my_certs(*ctx.api); });
  if (!certs) {
    return fail(sign_fail(SignFailCode::LocalFail, "获取证书列表失败：" + certs.error().text()));
  }
  const CertFormat format{CertFormat::Kind::Windows, std::string(file_kind_text(prepared.kind))};
  TRY_ASSIGN(Cert cert, choose_certificate(*certs, ctx.cert_id, format));

  SignRequestBundle bundle;
  // Going through uint32_t keeps the low 32 bits and reads them as signed, so an id of 4294967295
  // is sent as -1.
  bundle.user_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.account.id));
  bundle.cert_id = cert.id;
  bundle.file_name = file_name;
  bundle.file_size = prepared.size;
  bundle.file_format = format.file_kind;
  bundle.scode = prepared.scode;
  bundle.scode_v2 = prepared.scode_v2;
  bundle.scode_v3 = prepared.scode_v3;
  bundle.sha1 = template_for_algorithm(prepared.templates, DigestAlgorithm::Sha1);
  bundle.sha256 = template_for_algorithm(prepared.templates, DigestAlgorithm::Sha256);
  bundle.sha384 = template_for_algorithm(prepared.templates, DigestAlgorithm::Sha384);
  bundle.sha512 = template_for_algorithm(prepared.templates, DigestAlgorithm::Sha512);
  bundle.method = ctx.client_kind;
  bundle.password = ctx.password;
  bundle.client_version = "v" + std::string(client_version());
  bundle.environment = sign::environment_text(sign::process_env);
  bundle.platform = "Windows " + ctx.client_kind;
  bundle.preference = sign::preference_text(requested, ctx.timestamp_mode, ctx.append);
  if (ctx.timestamp_mode.kind == TimestampMode::Kind::Cloud) {
    bundle.timestamp = ctx.timestamp_mode.value;
  }
  // A catalogue is sent as a whole file, and everything else as a PKCS#7 blob.
  bundle.blob_type = prepared.format == SignFormat::Cat ? "file" : "pkcs7";

  report_stage(ctx, path, SignStage::Sign);
  const auto cloud_start = ctx.runtime.now();
  TRY_ASSIGN(SignResultBundle reply, send_sign_request(*ctx.api, ctx.account, std::move(bundle)));
  // Cloud time covers only the request and its reply.
  const std::uint64_t cloud_ms = elapsed_ms(ctx.runtime, cloud_start);

  if (reply.result != 0) {
    // A refusal by the service is recorded with no failure text and no time-stamp time. Its error
    // comes from the service's result number.
    update_sign_record(reply.record_id, *ctx.api, held.get(), std::nullopt, cloud_ms, 0);
    return fail(
        sign_fail_from_result(reply.result, reply.string_message, ctx.client_kind).to_error());
  }

  Accepted accepted{ctx, path, reply, held.get()};
  Result<SignOutcome> outcome =
      finish_accepted(accepted, std::move(prepared), cloud_ms, total_start);
  if (!outcome) {
    // final_error comes from as_sign_fail, so it carries a code for the lookup below. That code's
    // JSON name is recorded as the failure.
    Error final_error = as_sign_fail(outcome.error(), SignFailCode::LocalFail);
    const SignFailCode code = SignFailError::find(final_error)->code;
    update_sign_record(reply.record_id, *ctx.api, held.get(),
                       std::string(sign_fail_code_json_name(code)), cloud_ms,
                       accepted.timestamp_ms);
    return fail(std::move(final_error));
  }
  return outcome;
}

SignResult sign_file_task(const std::string& path, const SignContext& ctx) {
  log::info(kTarget, "签名开始: {}", path);
  // A bug in one file's signing must not take the run down; the file simply fails.
  Result<SignOutcome> outcome =
      rt::guard_task("签名任务异常", [&] { return sign_file(ctx, path); });

  SignResult result;
  result.file = path;
  if (outcome) {
    SignStageEvent done;
    done.stage = SignStage::Done;
    done.timings = outcome->timings;
    report_sign_progress(ctx, path, done);
    const SignTimings& t = outcome->timings;
    // Times are logged in seconds with two decimals. In Cloud mode the time stamp is part of the
    // cloud time, so no separate figure is shown.
    auto secs = [](std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; };
    if (t.cloud_timestamp) {
      log::info(kTarget, "签名成功: {} (总耗时 {:.2f}s, 云签名+云时间戳 {:.2f}s, 本地 {:.2f}s)",
                path, secs(t.total_ms), secs(t.cloud_ms), secs(t.local_ms));
    } else {
      log::info(kTarget,
                "签名成功: {} (总耗时 {:.2f}s, 云签名 {:.2f}s, 时间戳 {:.2f}s, 本地 {:.2f}s)", path,
                secs(t.total_ms), secs(t.cloud_ms), secs(t.timestamp_ms), secs(t.local_ms));
    }
    result.ok = true;
    result.record_id = outcome->record_id;
    result.not_upload_reason = outcome->not_upload_reason;
    result.verification = outcome->verification;
    result.timings = outcome->timings;
    result.signed_as = outcome->signed_as;
    return result;
  }

  SignFailCode code = SignFailCode::LocalFail;
  std::string message = outcome.error().text();
  // A coded error reports its own message alone; an uncoded one reports its whole chain text as
  // LocalFail.
  if (auto found = SignFailError::find(outcome.error())) {
    code = found->code;
    message = found->message;
  }
  SignStageEvent failed;
  failed.stage = SignStage::Failed;
  failed.error = message;
  report_sign_progress(ctx, path, failed);
  log::error(kTarget, "签名失败: {}", message);
  result.ok = false;
  result.code = code;
  result.error = message;
  return result;
}

}  // namespace tarvok
