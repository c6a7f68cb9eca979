#!/usr/bin/env python3
"""Browser tests of the web page, in headless Chromium driven over WebDriver,
against a real tarn-host on a free loopback port serving the sandbox network.

Usage (CTest runs it this way):
  browser_test.py --host PATH/tarn-host --outbox PATH/tarn-outbox
                  --web-root PATH/web --sandbox-data FILE --networks FILE
                  --screenshots DIR
                  [--docs-screenshot FILE] [unittest arguments]

--docs-screenshot docs/accounts-view.png refreshes the README's picture of
the accounts view.

Chromium and chromedriver are found on PATH, or named by the environment
variables TARN_CHROMIUM and TARN_CHROMEDRIVER. Nothing leaves the loopback
interface.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported in main(), with what to install
    webdriver = None

ARGS = None
HOST = None  # the running host, set up once for every test
WAIT_SECONDS = 20

# The sandbox accounts of tests/web/data/sandbox_accounts.json.
ANN = {"social_id": "sb-web-ann", "name": "Ann Webtest", "token": "web-test-token-ann"}
BEN = {"social_id": "sb-web-ben", "name": "Ben Webtest", "token": "web-test-token-ben"}
MARKUP_NAME = ('<img src=x onerror="window.injected=1"><b>Mallory</b>'
               '<script>window.injected=2</script>')
ANN_FRIENDS = ["Ben Webtest", "Friend Two", MARKUP_NAME, "Friend Four", "Friend Five",
               "Friend Six", "Friend Seven"]
PASSWORD = "correct horse battery"


def find_tool(env_name, names):
    named = os.environ.get(env_name)
    if named:
        return named
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


class Host:
    """tarn-host serving on a free loopback port from a fresh data folder."""

    def __init__(self, users):
        self.data_dir = tempfile.mkdtemp(prefix="tarn-web-test-")
        common = ["--data-dir", self.data_dir, "--password-hash-cost", "minimum",
                  "--sandbox-data-file", ARGS.sandbox_data,
                  "--networks-file", ARGS.networks]
        for user in users:
            subprocess.run([ARGS.host, *common, "user", "add", user, "--password-stdin"],
                           input=PASSWORD + "\n", text=True, check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        self.log = open(os.path.join(ARGS.screenshots, "host.log"), "w")
        self.process = subprocess.Popen(
            [ARGS.host, *common, "--port", "0", "--address", "127.0.0.1",
             "--web-root", ARGS.web_root, "--login-delay-ms", "0", "--threads", "4"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"tarn-host did not start: {line!r}")
        self.url = match.group(1)

    def stop(self):
        """Stops the host; its exit status (non-zero on a sanitizer report)."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        return status

    def outbox(self):
        out = subprocess.run([ARGS.outbox, "--json", os.path.join(self.data_dir, "tokens.db")],
                             capture_output=True, text=True, check=True, timeout=30)
        return json.loads(out.stdout)


class OtherOrigin:
    """A page on another port of the loopback address: another origin of the
    same site, so the browser still sends the host's SameSite=Strict cookie
    with a form it submits. The form posts a call that would unlink the
    sandbox account, in a body that is valid JSON."""

    def __init__(self, target):
        name = ('{"api":"TARN.SocialAccount.Token","version":1,"method":"delete",'
                '"params":{"social_type":"sandbox","x":"')
        page = ('<!doctype html><title>elsewhere</title>'
                f'<form id="f" method="post" enctype="text/plain" action="{target}/webapi/entry">'
                f"<input type=\"hidden\" name='{name}' value='\"}}}}'></form>"
                '<script>document.getElementById("f").submit()</script>').encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def setUpModule():
    global HOST
    HOST = Host(["ann", "ben", "erin", "dora", "fay"])


def tearDownModule():
    status = HOST.stop()
    if status != 0:
        raise AssertionError(f"tarn-host exited with status {status}; see host.log")


class PageTest(unittest.TestCase):
    """One fresh browser profile per test, so no cookie is shared. Each test
    signs in as users of its own, so no test sees another's links."""

    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="tarn-web-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1100,820",
                     f"--user-data-dir={self.profile}"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=ARGS.chromedriver,
                          log_path=os.path.join(ARGS.screenshots, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)

    def tearDown(self):
        try:
            self.assertEqual(self.page_errors(), [])
        finally:
            self.driver.quit()
            shutil.rmtree(self.profile, ignore_errors=True)

    def page_errors(self):
        """Errors the page logged, less the expected ones: replies with an
        error status, and sandbox pictures, which name an address that
        does not exist and which the page's policy does not load."""
        errors = []
        for entry in self.driver.get_log("browser"):
            text = entry.get("message", "")
            if entry.get("level") != "SEVERE" or "Failed to load resource" in text:
                continue
            if "sandbox.invalid" in text:
                continue
            errors.append(text)
        return errors

    # ---- helpers ----

    def wait(self, condition, message):
        try:
            return WebDriverWait(self.driver, WAIT_SECONDS).until(lambda d: condition(), message)
        except TimeoutException:
            self.screenshot(f"failed-{self._testMethodName}")
            raise

    def idle(self):
        """Waits until the page has started and no call is in flight."""
        self.wait(lambda: self.driver.execute_script(
            "return document.body.dataset.ready === 'true' &&"
            " document.getElementById('main').getAttribute('aria-busy') === 'false'"),
            "the page stays busy")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def view(self):
        return self.driver.execute_script("return document.body.dataset.view")

    def screenshot(self, name):
        path = os.path.join(ARGS.screenshots, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def open_page(self):
        self.driver.get(HOST.url + "/")
        self.idle()

    def sign_in(self, user):
        self.find("#signin-username").send_keys(user)
        self.find("#signin-password").send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.view() == "accounts", "no accounts view after signing in")
        self.idle()
        self.assertEqual(self.find("#session-user").text, user)

    def sign_out(self):
        self.find("#sign-out").click()
        self.wait(lambda: self.view() == "signin", "no sign-in view after signing out")
        self.idle()

    def card(self, social_type="sandbox"):
        return self.find(f'.card[data-social-type="{social_type}"]')

    def card_input(self, name):
        return self.card().find_element(By.CSS_SELECTOR, f'input[name="{name}"]')

    def card_state(self):
        # Read afresh each time: reloading the accounts replaces the cards.
        return self.driver.execute_script(
            "const c = document.querySelector('.card[data-social-type=\"sandbox\"]');"
            " return c ? c.dataset.state : null")

    def link(self, account):
        self.card().find_element(By.CSS_SELECTOR, ".link-button-open").click()
        self.card_input("social_id").send_keys(account["social_id"])
        self.card_input("access_token").send_keys(account["token"], Keys.ENTER)
        self.wait(lambda: self.card_state() == "linked", "the card does not turn linked")
        self.idle()

    def linked_name(self):
        return self.card().find_element(By.CSS_SELECTOR, ".profile .name").text

    def error_text(self):
        box = self.find("#error-box")
        return box.text if box.is_displayed() else ""

    # ---- tests ----

    def test_sign_in_link_browse_send_unlink_sign_out(self):
        self.open_page()
        self.assertEqual(self.view(), "signin")
        self.screenshot("signin")

        # A wrong password is refused with its code and a sentence.
        self.find("#signin-username").send_keys("ann")
        self.find("#signin-password").send_keys("wrong", Keys.ENTER)
        self.wait(lambda: "8006" in self.error_text(), "no error shown for a wrong password")
        self.assertIn("password is wrong", self.error_text())
        self.find("#signin-username").clear()
        self.sign_in("ann")

        # One card per enabled network; not linked yet, with the service's code.
        self.assertEqual([c.get_attribute("data-social-type") for c in self.finds(".card")],
                         ["sandbox", "sandbox-two"])
        self.assertEqual(self.card_state(), "unlinked")
        self.assertIn("Error 6102", self.card().text)
        self.screenshot("accounts-unlinked")

        # A wrong token is refused and nothing is linked.
        self.card().find_element(By.CSS_SELECTOR, ".link-button-open").click()
        self.card_input("social_id").send_keys(ANN["social_id"])
        self.card_input("access_token").send_keys("not-the-token")
        self.screenshot("link-form")
        self.card_input("access_token").send_keys(Keys.ENTER)
        self.wait(lambda: "7001" in self.error_text(), "no error shown for a wrong token")
        self.assertEqual(self.card_state(), "unlinked")
        self.card_input("social_id").clear()
        self.card().find_element(By.CSS_SELECTOR, ".link-button-open").click()  # closes it

        self.link(ANN)
        self.assertEqual(self.linked_name(), ANN["name"])
        picture = self.card().find_element(By.CSS_SELECTOR, ".profile img")
        self.assertEqual(picture.get_attribute("src"),
                         "https://sandbox.invalid/avatars/sb-web-ann.png?size=128")
        self.assertEqual(picture.get_attribute("alt"), "Picture of Ann Webtest")
        self.assertEqual(self.error_text(), "")
        self.assertEqual(self.card("sandbox-two").get_attribute("data-state"), "unlinked")
        path = self.screenshot("accounts")
        if ARGS.docs_screenshot:
            shutil.copyfile(path, ARGS.docs_screenshot)

        # Every friend, page by page, in order; the markup name stays text.
        self.card().find_element(By.CSS_SELECTOR, ".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        pages = 1
        while self.find("#friends-more").is_displayed():
            self.find("#friends-more").click()
            self.idle()
            pages += 1
            self.assertLess(pages, 10, "the friend list does not end")
        names = [e.text for e in self.finds("#friend-list .friend-name")]
        self.assertEqual(names, ANN_FRIENDS)
        self.assertEqual(pages, 3)
        self.assertEqual(self.find("#friends-end").text, "All 7 friends shown.")
        self.assertEqual(self.driver.execute_script("return window.injected"), None)
        self.assertEqual(self.finds("#friend-list b, #friend-list script, #friend-list img"), [])
        self.screenshot("friends")

        # Send to a friend, with the reply shown; the network keeps the message.
        self.finds("#friend-list .send-button")[1].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.assertEqual(self.find("#send-to").get_attribute("value"), "sb-web-f2")
        self.find("#send-message").send_keys("Hello from the browser")
        self.find("#send-links").send_keys("https://example.org/a https://example.org/b")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertEqual(self.find("#send-reply").text, "Sent: send success")
        self.screenshot("send")
        sent = HOST.outbox()
        self.assertEqual([(m["to"], m["message"], m["links"]) for m in sent],
                         [("sb-web-f2", "Hello from the browser",
                           "https://example.org/a https://example.org/b")])

        # A stranger is refused, and the refusal shows its code.
        to = self.find("#send-to")
        to.clear()
        to.send_keys("sb-web-stranger")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertTrue(self.find("#send-reply").text.startswith("Not sent. Error 7000:"),
                        self.find("#send-reply").text)
        self.screenshot("send-refused")
        self.assertEqual(len(HOST.outbox()), 1)

        # Unlink, by keyboard: cancelling keeps the account, confirming
        # unlinks it.
        self.find("#send-back").click()
        self.find("#friends-back").click()
        self.assertEqual(self.view(), "accounts")
        unlink = self.card().find_element(By.CSS_SELECTOR, ".unlink-button")
        unlink.send_keys(Keys.ENTER)
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.screenshot("unlink-confirm")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.find("#unlink-dialog").is_displayed(), "dialog stays open")
        self.idle()
        self.assertEqual(self.card_state(), "linked")
        self.card().find_element(By.CSS_SELECTOR, ".unlink-button").send_keys(Keys.ENTER)
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"),
                         "unlink-confirm")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: self.card_state() == "unlinked", "the card stays linked")
        self.idle()
        self.assertIn("Error 6102", self.card().text)
        self.screenshot("accounts-after-unlink")

        # Every control of every view has a label.
        unlabelled = self.driver.execute_script(
            "return [...document.querySelectorAll('input, textarea')]"
            ".filter(e => e.type !== 'hidden' && e.labels.length === 0).map(e => e.id)")
        self.assertEqual(unlabelled, [])

        # Signing out ends the session: a reload shows the sign-in view.
        self.sign_out()
        self.open_page()
        self.assertEqual(self.view(), "signin")
        self.assertEqual(self.error_text(), "")

    def test_second_user_never_sees_first_users_account(self):
        self.open_page()
        self.sign_in("ben")
        self.link(BEN)
        self.assertEqual(self.linked_name(), BEN["name"])
        self.sign_out()

        self.sign_in("erin")
        self.assertEqual(self.card_state(), "unlinked")
        self.assertNotIn(BEN["name"], self.driver.page_source)
        # Not through the friends call either.
        reply = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/webapi/entry', {method: 'POST', headers: {'X-TARN-Request': '1'},
                body: JSON.stringify({api: 'TARN.SocialAccount.Friend', version: 1,
                                      method: 'list', params: {social_type: 'sandbox'}})})
              .then(r => r.json()).then(done, e => done(String(e)));""")
        self.assertEqual(reply, {"success": False, "error": {"code": 6102, "data": None}})
        self.sign_out()

        self.sign_in("ben")
        self.assertEqual(self.linked_name(), BEN["name"])

    def test_cross_site_post_without_header_is_refused(self):
        self.open_page()
        self.sign_in("dora")
        self.link(ANN)

        other = OtherOrigin(HOST.url)
        try:
            self.driver.get(other.url)
            self.wait(lambda: self.driver.current_url.startswith(HOST.url),
                      "the form was not submitted")
            body = self.find("body").text
        finally:
            other.stop()
        self.screenshot("cross-site-refused")
        reply = json.loads(body)
        self.assertFalse(reply["success"])
        self.assertEqual(reply["error"]["code"], 8007)

        self.open_page()
        self.assertEqual(self.view(), "accounts")
        self.assertEqual(self.card_state(), "linked")

    def test_session_cookie_and_response_headers(self):
        page = urllib.request.urlopen(HOST.url + "/", timeout=10)
        csp = page.headers["Content-Security-Policy"]
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertEqual(page.headers["X-Content-Type-Options"], "nosniff")
        self.assertIsNotNone(page.headers["Referrer-Policy"])

        self.open_page()
        self.sign_in("fay")
        cookie = next(c for c in self.driver.get_cookies() if c["name"] == "tarn_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--outbox", required=True)
    parser.add_argument("--web-root", required=True)
    parser.add_argument("--sandbox-data", required=True)
    parser.add_argument("--networks", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--docs-screenshot")
    global ARGS
    ARGS, rest = parser.parse_known_args()
    if webdriver is None:
        sys.exit("python3-selenium is missing: run scripts/install-deps")
    ARGS.chromium = find_tool("TARN_CHROMIUM", ["chromium", "chromium-browser"])
    ARGS.chromedriver = find_tool("TARN_CHROMEDRIVER", ["chromedriver"])
    if not ARGS.chromium or not ARGS.chromedriver:
        sys.exit("chromium and chromium-driver are missing: run scripts/install-deps")
    os.makedirs(ARGS.screenshots, exist_ok=True)
    # WebDriver talks to chromedriver on loopback; never through a proxy.
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
