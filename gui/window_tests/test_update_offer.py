"""The real program and page against a remote configuration whose update entry has an http address
and a minimum version above ours: the update dialog offers the download page ("前往下载"), not a
one-click download that the download refuses ("更新地址无效") with no way on."""

import http.server
import json
import os
import threading
import time

from harness import Desktop, WebDriver, binary_arg, main, wait_for

BUILD = binary_arg()
PRODUCT = os.path.join(BUILD, "gui", "tarvok")
BUILTIN_TSA = ["DigiCert", "Microsoft", "GlobalSign", "Certum", "SSL.com", "Sectigo"]
CONFIG = {
    "links": {"tarvok_download": "https://dl.test/download"},
    "updates": {"tarvok_client_gui_linux": {
        "enable": True, "latest": "v9.0.0", "url": "http://dl.test/setup",
        "min_version": "v9.0.0"}},
}


class ConfigServer:
    """Serves the configuration on a free loopback port and counts the requests."""

    def __init__(self):
        body = json.dumps(CONFIG).encode()
        self.requests = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/config/tarvok-client.json"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_an_http_update_address_offers_the_download_page(desktop: Desktop):
    # Fresh speeds: no probe of the public time-stamp servers starts.
    os.makedirs(desktop.data_dir, exist_ok=True)
    now = int(time.time())
    with open(os.path.join(desktop.data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"timestamp_servers": [{"name": n, "ewma_ms": 100, "updated_at": now}
                                         for n in BUILTIN_TSA]}, f)
    server = ConfigServer()
    driver = WebDriver(desktop, PRODUCT, ["--remote-config", server.url])
    try:
        def buttons():
            return driver.execute(
                "return [...document.querySelectorAll('[role=dialog] button')]"
                ".map(b => b.innerText.trim());")

        shown = wait_for("the update dialog with 前往下载", lambda: "前往下载" in buttons())
        assert shown
        # A one-click offer would have started the download at once and shown its refusal.
        time.sleep(1)
        text = driver.execute("return document.body.innerText")
        driver.screenshot(os.path.join(BUILD, "gui", "update-offer.png"))
        assert "发现新版本 v9.0.0" in text, text
        assert "更新地址无效" not in text, text
        assert not any(b.startswith("一键升级") or b.startswith("正在下载") for b in buttons()), \
            buttons()
        assert server.requests >= 1
    finally:
        driver.close()
        server.close()


if __name__ == "__main__":
    main([test_an_http_update_address_offers_the_download_page])
