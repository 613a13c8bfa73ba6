/*
 * Maps each sign stage to the fixed lowercase word that the page receives.
 */
#include "sign/progress.hpp"

namespace tarvok {

std::string_view sign_stage_text(SignStage stage) {
  switch (stage) {
    case SignStage::Digest:
      return "digest";
    case SignStage::Sign:
      return "sign";
    case SignStage::Timestamp:
      return "timestamp";
    case SignStage::Write:
      return "write";
    case SignStage::Verify:
      return "verify";
    case SignStage::Notarize:
      return "notarize";
    case SignStage::Staple:
      return "staple";
    case SignStage::Done:
      return "done";
    case SignStage::Failed:
      return "failed";
  }
  // A stage value outside the enum falls through the switch and reads as failed.
  return "failed";
}

}  // namespace tarvok
