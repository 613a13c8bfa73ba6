// The real program with a small test page set in place of the front end, and commands of its own:
// the order of events and replies, the tray, a write through the gate of the file writes. Used by
// the window tests and the start-up bench only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "main/gui_run.hpp"
#include "shell/assets.hpp"
#include "splash/logo_picture.hpp"

namespace tarvok::shell {
const EmbeddedAssetSet& window_test_assets();
}

int main(int argc, char** argv) {
  using namespace tarvok;
  tarvok::main::GuiVariant variant;
  variant.assets = std::make_shared<shell::AssetTable>(shell::window_test_assets());
  // Short, so that a test can wait out a reloaded page that never calls.
  variant.page_back_within = std::chrono::seconds(3);
  variant.extra_commands = [](shell::Shell& shell, app::AppState& state,
                              const shell::CommandCall& call, const shell::Responder& responder) {
    if (call.name == "test_gated_write") {
      // A file write as a sign run makes one: once `trigger` exists, it passes the gate of the
      // writes (waiting while that is held) and writes `out`.
      std::thread([writes = state.sign_runs.writes(), trigger = call.args.value("trigger", ""),
                   out = call.args.value("out", "")] {
        while (!std::filesystem::exists(trigger)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (auto pass = writes->enter()) std::ofstream(out) << "written";
      }).detach();
      responder(nlohmann::ordered_json(nullptr));
      return true;
    }
    if (call.name == "test_create_tray") {
      // The tray as the close handler builds it; answers the shell's error when it fails.
      shell::TrayIconSetup setup;
      setup.id = "main-tray";
      setup.rgba = splash::logo_rgba(64);
      setup.width = setup.height = 64;
      setup.tooltip = "Tarvok";
      setup.menu = {{"open", "打开主界面", true}, {"quit", "退出（放弃上传）", true}};
      tarvok::Status created = shell.create_tray(std::move(setup));
      if (created) {
        responder(nlohmann::ordered_json(shell.has_tray("main-tray")));
      } else {
        responder(tl::unexpected(created.error()));
      }
      return true;
    }
    if (call.name != "test_emit_then_reply" && call.name != "test_reply_then_emit") return false;
    const auto n = call.args.value("n", 0);
    const auto count = call.args.value("count", 1);
    const bool events_first = call.name == "test_emit_then_reply";
    // A worker emits `count` events and answers: the page must see them in the order sent.
    std::thread([&shell, n, count, events_first, responder] {
      if (!events_first) responder(nlohmann::ordered_json(n));
      for (int i = 0; i < count; ++i) shell.emit("test-event", {{"n", n + i}});
      if (events_first) responder(nlohmann::ordered_json(n));
    }).detach();
    return true;
  };
  tarvok::main::gui_run(argc, argv, std::move(variant));
}
