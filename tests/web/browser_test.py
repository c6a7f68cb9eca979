#!/usr/bin/env python3
"""Browser tests of the web page, in headless Chromium driven over WebDriver,
against a real tarn-host on a free loopback port serving sandbox networks and
two stand-in OAuth 2.0 networks (small HTTP servers of this script, also on
loopback).

Usage (CTest runs it this way):
  browser_test.py --host PATH/tarn-host --outbox PATH/tarn-outbox
                  --web-root PATH/web --sandbox-data FILE --networks FILE
                  --axe PATH/axe.min.js --screenshots DIR
                  [--docs-screenshots DIR] [unittest arguments]

--docs-screenshots DIR saves every screen, whole, 1280 and 390 pixels wide, into DIR
(scripts/screenshots does this for docs/).

Chromium and chromedriver are found on PATH, or named by the environment
variables TARN_CHROMIUM and TARN_CHROMEDRIVER. Nothing leaves the loopback
interface: the pictures of other origins name addresses under `.invalid`.
"""

import argparse
import gzip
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
import time
import unittest
import urllib.error
import urllib.parse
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
NEAR = None  # a stand-in network that answers (or refuses, when told)
FAR = None   # a stand-in network that the tests take off line
WAIT_SECONDS = 20

# The sandbox accounts of tests/web/data/sandbox_accounts.json.
ANN = {"social_id": "sb-web-ann", "name": "Ann Webtest", "token": "web-test-token-ann"}
BEN = {"social_id": "sb-web-ben", "name": "Ben Webtest", "token": "web-test-token-ben"}
LONG = {"social_id": "sb-web-long", "name": "Longname" * 50, "token": "web-test-token-long"}
RTL = {"social_id": "sb-web-rtl", "name": "\u202eRamin", "token": "web-test-token-rtl"}
MARKUP_NAME = ('<img src=x onerror="window.injected=1"><b>Mallory</b>'
               '<script>window.injected=2</script>')
ANN_FRIENDS = ["Ben Webtest", "Friend Two", MARKUP_NAME, "Friend Four", "Friend Five",
               "Friend Six", "Friend Seven"]
PASSWORD = "correct horse battery"
SIZES = {"1280": (1280, 800), "390": (390, 844)}


def contrast(first, second):
    """The WCAG contrast ratio of two CSS rgb()/rgba() colours."""
    def luminance(css):
        r, g, b = (int(v) for v in re.findall(r"[\d.]+", css)[:3])
        def channel(c):
            c = c / 255
            return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
    high, low = sorted((luminance(first), luminance(second)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def find_tool(env_name, names):
    named = os.environ.get(env_name)
    if named:
        return named
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


class StandInNetwork:
    """An OAuth 2.0 network on a loopback port: a consent page that grants
    or denies at once, a token endpoint, the user's profile, friends and a
    message endpoint. The tests change what it answers between calls."""

    def __init__(self, user_id, name):
        self.consent = "grant"
        self.reject = False  # every API call answers 401
        self.refuse_send = False  # a message answers 403 not_friends
        self.revoke_status = 200  # 503: a revocation to try again later
        self.user = {"id": user_id, "name": name, "picture": f"https://pictures.invalid/{user_id}.png"}
        network = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, status, body=None, headers=()):
                data = json.dumps(body).encode() if body is not None else b""
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if body is not None:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/authorize":
                    answer = ({"code": "granted-code"} if network.consent == "grant"
                              else {"error": "access_denied"})
                    answer["state"] = query.get("state", "")
                    back = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(answer)
                    return self.reply(302, headers=[("Location", back)])
                if network.reject:
                    return self.reply(401, {"error": "invalid_token"})
                if url.path == "/me":
                    return self.reply(200, network.user)
                if url.path == "/friends":
                    return self.reply(200, {"data": [{"id": "si-friend", "name": "Stand-in Friend"}],
                                            "next": ""})
                self.reply(404, {"error": "no such path"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                self.rfile.read(length)
                if self.path == "/token":
                    return self.reply(200, {"access_token": "stand-in-token", "token_type": "Bearer"})
                if self.path == "/messages":
                    if network.refuse_send:
                        return self.reply(403, {"error": "not_friends"})
                    return self.reply(204)
                if self.path == "/revoke":
                    return self.reply(network.revoke_status)
                self.reply(404, {"error": "no such path"})

            def log_message(self, *args):
                pass

        self.handler = Handler
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def block(self, social_type, display_name):
        b = self.base
        return {
            "social_type": social_type, "driver": "oauth2", "display_name": display_name,
            "authorization_endpoint": b + "/authorize", "token_endpoint": b + "/token",
            "revocation_endpoint": b + "/revoke",
            "client_id": "tarn-web-test", "scopes": ["profile", "friends", "messages"],
            "scope_labels": {"profile": "Your name and picture", "friends": "Your friend list"},
            "connect_timeout_ms": 1000, "timeout_ms": 3000,
            "user": {"url": b + "/me?size={pic_size}", "id": "/id", "name": "/name",
                     "picture": "/picture"},
            "friends": {"url": b + "/friends?after={cursor}", "list": "/data", "id": "/id",
                        "name": "/name", "next": "/next"},
            "send": {"url": b + "/messages", "method": "POST",
                     "body": {"to": "{to}", "text": "{message}", "link": "{links}"}},
        }

    def stop(self):
        """Closes the port: calls to the network are refused."""
        self.server.shutdown()
        self.server.server_close()


class Host:
    """tarn-host serving on a free loopback port from a fresh data folder."""

    def __init__(self, users, operators=()):
        self.data_dir = tempfile.mkdtemp(prefix="tarn-web-test-")
        with open(ARGS.networks) as f:
            networks = json.load(f)
        networks["networks"] += [NEAR.block("near", "Near Network"),
                                 FAR.block("far", "Far Network")]
        networks_file = os.path.join(self.data_dir, "networks.json")
        with open(networks_file, "w") as f:
            json.dump(networks, f)
        # The sandbox's icon is a file of the web root (given relative to it).
        common = ["--data-dir", self.data_dir, "--password-hash-cost", "minimum",
                  "--sandbox-data-file", ARGS.sandbox_data, "--networks-file", networks_file]
        for user in users:
            subprocess.run([ARGS.host, *common, "user", "add", user, "--password-stdin"],
                           input=PASSWORD + "\n", text=True, check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        for user in operators:
            subprocess.run([ARGS.host, *common, "user", "grant", user, "operator"], check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        self.log_path = os.path.join(ARGS.screenshots, "host.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [ARGS.host, *common, "--port", "0", "--address", "127.0.0.1",
             "--web-root", ARGS.web_root, "--login-delay-ms", "0", "--threads", "8"],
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

    def outbox(self, sender):
        """The messages the sandbox accepted from account `sender`."""
        out = subprocess.run([ARGS.outbox, "--json", os.path.join(self.data_dir, "tokens.db")],
                             capture_output=True, text=True, check=True, timeout=30)
        return [m for m in json.loads(out.stdout) if m["from"] == sender]

    def log_size(self):
        self.log.flush()
        return os.path.getsize(self.log_path)

    def requests_since(self, offset):
        """(method, path, status) of each request logged after `offset`."""
        with open(self.log_path, errors="replace") as f:
            f.seek(offset)
            lines = f.read().splitlines()
        found = []
        for line in lines:
            match = re.match(r"\S+ (\S+) (\S+) .* status=(\d+)", line)
            if match:
                found.append((match.group(1), match.group(2), int(match.group(3))))
        return found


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
    global HOST, NEAR, FAR
    NEAR = StandInNetwork("si-zoe", "Zoe Standin")
    FAR = StandInNetwork("si-yan", "Yan Faraway")
    HOST = Host(["ann", "ben", "erin", "dora", "fay", "gil", "hal", "ida", "jon", "kim", "lea",
                 "mia", "nia", "oli", "pia", "rae", "oz"], operators=["oz"])


def tearDownModule():
    status = HOST.stop()
    NEAR.stop()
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
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,800",
                     "--hide-scrollbars", f"--user-data-dir={self.profile}"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=ARGS.chromedriver,
                          log_path=os.path.join(ARGS.screenshots, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.set_size("1280")
        NEAR.consent, NEAR.reject = "grant", False
        NEAR.refuse_send, NEAR.revoke_status = False, 200
        NEAR.user["picture"] = "https://pictures.invalid/si-zoe.png"

    def tearDown(self):
        try:
            self.assertEqual(self.page_errors(), [])
        finally:
            self.driver.quit()
            shutil.rmtree(self.profile, ignore_errors=True)

    def page_errors(self):
        """Errors the page logged, less the expected ones: replies with an
        error status, and pictures under `.invalid`, which do not exist."""
        errors = []
        for entry in self.driver.get_log("browser"):
            text = entry.get("message", "")
            if entry.get("level") != "SEVERE" or "Failed to load resource" in text:
                continue
            if ".invalid" in text:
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

    def set_size(self, size):
        width, height = SIZES[size]
        # The window's outer size gives this inner size in headless mode.
        self.driver.set_window_size(width, height)
        inner = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        if inner and inner != [width, height] and inner[0] > 0:
            self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    def screenshot(self, name):
        path = os.path.join(ARGS.screenshots, f"{name}.png")
        self.driver.save_screenshot(path)
        if ARGS.docs_screenshots and not name.startswith("failed-"):
            for size in SIZES:
                self.set_size(size)
                # The whole page, not the window's height of it.
                full = self.driver.execute_script(
                    "return document.documentElement.scrollHeight")
                if full > SIZES[size][1]:
                    outer = self.driver.get_window_size()
                    self.driver.set_window_size(outer["width"],
                                                outer["height"] + full - SIZES[size][1])
                self.driver.save_screenshot(os.path.join(ARGS.docs_screenshots,
                                                         f"{name}-{size}.png"))
            self.set_size("1280")
        return path

    def focused(self):
        """A description of the focused element: its id, else its class."""
        return self.driver.execute_script(
            "const e = document.activeElement;"
            " return e === document.body || e === null ? 'BODY'"
            " : (e.id || e.className || e.tagName);")

    def assert_focus(self, expected):
        self.wait(lambda: expected in self.focused(),
                  f"focus is on {self.focused()!r}, not {expected!r}")

    def open_page(self, path="/"):
        self.driver.get(HOST.url + path)
        self.idle()

    def sign_in(self, user):
        self.find("#signin-username").clear()
        self.find("#signin-username").send_keys(user)
        self.find("#signin-password").send_keys(PASSWORD, Keys.ENTER)
        self.wait(lambda: self.view() != "signin", "still on the sign-in view after signing in")
        self.idle()
        self.assertEqual(self.find("#session-user").text, user)

    def sign_out(self):
        self.find("#sign-out").click()
        self.wait(lambda: self.view() == "signin", "no sign-in view after signing out")
        self.wait(lambda: "Signing out" not in self.find("#signin-status").text,
                  "the host is not told of the sign-out")
        self.idle()

    def card(self, social_type="sandbox"):
        return self.find(f'.card[data-social-type="{social_type}"]')

    def in_card(self, css, social_type="sandbox"):
        return self.card(social_type).find_element(By.CSS_SELECTOR, css)

    def card_input(self, name, social_type="sandbox"):
        return self.in_card(f'input[name="{name}"]', social_type)

    def card_state(self, social_type="sandbox"):
        # Read afresh each time: reloading the accounts replaces the cards.
        return self.driver.execute_script(
            "const c = [...document.querySelectorAll('.card')]"
            ".find(c => c.dataset.socialType === arguments[0]);"
            " return c ? c.dataset.state : null", social_type)

    def card_notice(self, social_type="sandbox"):
        notice = self.in_card(".card-notice", social_type)
        return notice.text if notice.is_displayed() else ""

    def link(self, account, social_type="sandbox"):
        self.in_card(".link-button-open", social_type).click()
        self.card_input("social_id", social_type).send_keys(account["social_id"])
        self.card_input("access_token", social_type).send_keys(account["token"], Keys.ENTER)
        self.wait(lambda: self.card_state(social_type) == "linked", "the card does not turn linked")
        self.idle()

    def link_by_consent(self, social_type="near"):
        """Follows the card's Link (or Reconnect) through the network's
        consent page and back to this page."""
        self.driver.execute_script("window.leftBehind = true")
        self.in_card(".link-button-open", social_type).click()
        self.wait(lambda: self.driver.execute_script("return window.leftBehind !== true"),
                  "the browser does not come back from the network")
        self.idle()

    def linked_name(self, social_type="sandbox"):
        return self.in_card(".profile .name", social_type).text

    def has_accounts_report(self):
        try:
            urllib.request.urlopen(HOST.url + "/webapi/accounts", timeout=10)
        except urllib.error.HTTPError as e:
            return e.code != 404
        return True

    def axe(self, screen):
        """Runs axe-core on the page as it is; fails on any violation."""
        if not self.driver.execute_script("return typeof window.axe === 'object'"):
            with open(ARGS.axe) as f:
                self.driver.execute_script(f.read())
        result = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']})
              .then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact,
                  nodes: v.nodes.map(n => n.target.join(' ')).slice(0, 5)}))),
                    e => done([{id: 'axe failed', impact: String(e), nodes: []}]));""")
        self.assertEqual(result, [], f"axe-core on the {screen} screen")

    def in_order(self, element):
        """Whether the page's own text right before and right after
        `element` (a name inside a sentence) stays on its left and on its
        right: a name's direction controls do not reorder the sentence."""
        return self.driver.execute_script("""
            const e = arguments[0], box = e.getBoundingClientRect();
            const rect = (node, start) => {
              const range = document.createRange();
              range.setStart(node, start);
              range.setEnd(node, start + 1);
              return range.getBoundingClientRect();
            };
            const before = e.previousSibling, after = e.nextSibling;
            return [before === null || rect(before, before.length - 1).right <= box.left + 1,
                    after === null || rect(after, 0).left >= box.right - 1];""", element) == [True, True]

    def session_text(self):
        """Every typed value on the page and everything in the tab's storage."""
        return self.driver.execute_script(
            "return JSON.stringify([[...document.querySelectorAll('input, textarea')]"
            ".map(e => e.value), sessionStorage, localStorage])")

    # ---- tests ----

    def test_sign_in_link_browse_send_unlink_sign_out(self):
        self.open_page()
        self.assertEqual(self.view(), "signin")
        self.screenshot("signin")

        # A wrong password is refused in words; the code only in details.
        self.find("#signin-username").send_keys("ann")
        self.find("#signin-password").send_keys("wrong", Keys.ENTER)
        self.wait(lambda: self.find("#signin-status").is_displayed(), "no wrong-password notice")
        notice = self.find("#signin-status .sentence").text
        self.assertEqual(notice, "The user name or password is wrong.")
        self.assertIn("8006", self.find("#signin-status .details").text)
        self.assert_focus("signin-status")
        self.screenshot("signin-refused")
        self.sign_in("ann")
        self.assert_focus("accounts-title")

        # One card per enabled network; not linked is an invitation.
        self.assertEqual([c.get_attribute("data-social-type") for c in self.finds(".card")],
                         ["sandbox", "sandbox-two", "near", "far"])
        self.assertEqual(self.card_state(), "unlinked")
        self.assertIn("No Sandbox account is linked yet", self.card().text)
        self.assertNotIn("6102", self.card().text)
        self.assertNotIn("rror", self.card().text)
        # Display names and icons from the networks file, with fallbacks.
        self.assertEqual(self.in_card("h3").text, "Sandbox")
        icon = self.in_card("img.network-icon").get_attribute("src")
        self.assertRegex(icon, r"/v/[0-9a-f]+/icons/sandbox\.svg$")
        self.assertEqual(self.in_card("h3", "sandbox-two").text, "sandbox-two")
        self.assertEqual(self.in_card(".network-icon", "sandbox-two").text, "S")

        # A wrong token is refused next to the form, with focus on the reason.
        self.in_card(".link-button-open").click()
        self.assert_focus("card-0-link-id")
        self.card_input("social_id").send_keys(ANN["social_id"])
        self.card_input("access_token").send_keys("not-the-token")
        self.screenshot("link-form")
        self.card_input("access_token").send_keys(Keys.ENTER)
        self.wait(lambda: self.card_notice() != "", "no notice for a wrong token")
        self.assertIn("Sandbox did not accept this account id and access token", self.card_notice())
        self.assertIn("7001", self.card_notice())
        self.assert_focus("card-notice")
        self.assertEqual(self.card_state(), "unlinked")
        # Cancel is the quiet choice and gives the keyboard back to Link.
        self.in_card(".cancel-link").click()
        self.assert_focus("link-button-open")

        self.link(ANN)
        self.assertEqual(self.linked_name(), ANN["name"])
        self.assertIn("The Sandbox account is linked.", self.card_notice())
        self.assert_focus("card-notice")
        picture = self.in_card(".profile img")
        self.assertEqual(picture.get_attribute("src"),
                         "https://sandbox.invalid/avatars/sb-web-ann.png?size=128")
        self.assertEqual(picture.get_attribute("alt"), "Picture of \u2068Ann Webtest\u2069")
        facts = self.in_card(".facts").text
        self.assertIn("Your profile and picture", facts)
        self.assertIn("Messages in your name", facts)
        if self.has_accounts_report():
            self.assertIn("Linked", facts)
            self.assertIn("Last used", facts)
        self.assertEqual(self.card_state("sandbox-two"), "unlinked")
        self.screenshot("accounts")

        # Refresh says so, and the keyboard goes to what it says.
        self.find("#accounts-refresh").click()
        self.idle()
        self.assertIn("Accounts updated", self.find("#accounts-status").text)
        self.assert_focus("accounts-status")

        # Every friend, page by page, in order; the markup name stays text.
        self.in_card(".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        self.assert_focus("friends-title")
        pages = 1
        while self.find("#friends-more").is_displayed():
            self.find("#friends-more").click()
            self.idle()
            pages += 1
            self.assertLess(pages, 10, "the friend list does not end")
            self.assert_focus("send-button")
        names = [e.text for e in self.finds("#friend-list .friend-name")]
        self.assertEqual(names, ANN_FRIENDS)
        self.assertEqual(pages, 3)
        self.assertEqual(self.find("#friends-end").text, "All 7 friends shown.")
        self.assertEqual(self.driver.execute_script("return window.injected"), None)
        self.assertEqual(self.finds("#friend-list b, #friend-list script, #friend-list img"), [])
        self.screenshot("friends")

        # Send to a friend: the box clears and the page says so in words.
        self.finds("#friend-list .send-button")[1].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.assert_focus("send-title")
        self.assertEqual(self.find("#send-to").get_attribute("value"), "sb-web-f2")
        self.assertEqual(self.find("#send-to-name").text, "To Friend Two.")
        self.find("#send-message").send_keys("Hello from the browser")
        self.find("#send-links").send_keys("https://example.org/a https://example.org/b")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertEqual(self.find("#send-reply").text, "Message sent to Friend Two.")
        self.assert_focus("send-reply")
        self.assertEqual(self.find("#send-message").get_attribute("value"), "")
        self.assertEqual(self.find("#send-links").get_attribute("value"), "")
        self.screenshot("send")
        sent = HOST.outbox(ANN["social_id"])
        self.assertEqual([(m["to"], m["message"], m["links"]) for m in sent],
                         [("sb-web-f2", "Hello from the browser",
                           "https://example.org/a https://example.org/b")])

        # A stranger is refused in words; what was typed stays.
        to = self.find("#send-to")
        to.clear()
        to.send_keys("sb-web-stranger")
        self.assertEqual(self.find("#send-to-name").text, "")
        self.find("#send-message").send_keys("Hello stranger")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        reply = self.find("#send-reply .sentence").text
        self.assertTrue(reply.startswith("Not sent. "), reply)
        self.assertNotIn("7000", reply)
        self.assertIn("7000", self.find("#send-reply .details").text)
        self.assert_focus("send-reply")
        self.assertEqual(self.find("#send-message").get_attribute("value"), "Hello stranger")
        self.screenshot("send-refused")
        self.assertEqual(len(HOST.outbox(ANN["social_id"])), 1)

        # Unlink, by keyboard: keeping it returns to Unlink, confirming
        # unlinks and says what the network did.
        self.find("#send-back").click()
        self.assert_focus("friends-title")
        self.find("#friends-back").click()
        self.assertEqual(self.view(), "accounts")
        self.idle()
        self.assert_focus("accounts-title")
        self.in_card(".unlink-button").send_keys(Keys.ENTER)
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.assert_focus("unlink-cancel")
        self.assertIn("Ann Webtest", self.find("#unlink-text").text)
        self.screenshot("unlink-confirm")
        self.axe("unlink confirmation")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.find("#unlink-dialog").is_displayed(), "dialog stays open")
        self.assert_focus("unlink-button")
        self.assertEqual(self.card_state(), "linked")
        self.in_card(".unlink-button").send_keys(Keys.ENTER)
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.TAB)
        self.assertEqual(self.focused(), "unlink-confirm")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: self.card_state() == "unlinked", "the card stays linked")
        self.idle()
        self.assertIn("The Sandbox account is unlinked.", self.card_notice())
        self.assertIn("Sandbox offers no way to revoke the access from here.", self.card_notice())
        self.assert_focus("card-notice")
        self.screenshot("accounts-after-unlink")

        # Every control of every view has a label.
        unlabelled = self.driver.execute_script(
            "return [...document.querySelectorAll('input, textarea')]"
            ".filter(e => e.type !== 'hidden' && e.labels.length === 0).map(e => e.id)")
        self.assertEqual(unlabelled, [])

        # Signing out ends the session: a reload shows the sign-in view.
        self.sign_out()
        self.wait(lambda: "You are signed out." in self.find("#signin-status").text,
                  "signing out does not say it is done")
        self.open_page()
        self.assertEqual(self.view(), "signin")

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

    def axe_both_widths(self, screen, shot=None):
        """Runs axe-core on the page as it is at 1280 and at 390 px wide, back at 1280 after."""
        self.axe(f"{screen} at 1280 px")
        if shot:
            self.screenshot(shot)
        self.set_size("390")
        self.axe(f"{screen} at 390 px")
        self.set_size("1280")

    def admin_screen(self, screen):
        """Waits for the operator's view to show `screen` and checks it at both widths."""
        self.wait(lambda: self.view() == "admin", f"no operator view for {screen}")
        self.idle()
        self.axe_both_widths(f"operator {screen}", f"operator-{screen}")

    def test_operator_view_is_for_operators_only(self):
        self.open_page()
        self.sign_in("rae")
        self.link_by_consent("near")
        # Neither the way in nor the address shows the view to others.
        self.assertFalse(self.find("#admin-link").is_displayed())
        self.open_page("/#admin")
        self.assertEqual(self.view(), "accounts")
        self.assertFalse(self.find("#view-admin").is_displayed())
        reply = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/webapi/admin/summary').then(r => r.json()).then(done, e => done(String(e)));""")
        self.assertEqual(reply["error"]["code"], 8017)
        self.sign_out()

        self.sign_in("oz")
        self.find("#admin-link").click()
        self.admin_screen("summary")
        self.assertTrue(self.driver.current_url.endswith("/#admin"))
        rows = [r.text for r in self.finds("#admin-content tbody tr")]
        self.assertTrue(any(r.startswith("near") for r in rows), rows)
        # One plot per network, each with its words and its figures.
        plots = self.finds("#admin-content svg.refresh-plot")
        self.assertGreater(len(plots), 0)
        for plot in plots:
            self.assertEqual(plot.get_attribute("role"), "img")
            self.assertIn("Renewals at", plot.get_attribute("aria-label"))
        self.assertEqual(len(self.finds(".plot details table tbody tr")), 24 * len(plots))

        # The counts open their lists, each a history entry; the search is by user.
        self.find("#admin-content tbody tr td:nth-child(4) a").click()
        self.admin_screen("revocations")
        self.find("#admin-search-user").send_keys("rae", Keys.ENTER)
        self.wait(lambda: self.driver.current_url.endswith("/#admin/revocations/rae"),
                  "the search is no history entry")
        self.idle()
        self.assertIn("None", self.find("#admin-content").text)

        # A user's accounts, and an unlink behind a confirmation; the near
        # network does not take the revocation now, so it is pending.
        self.open_page("/#admin/user/rae")
        self.admin_screen("user")
        NEAR.revoke_status = 503
        try:
            button = self.find("#admin-content button.danger")
            button.send_keys(Keys.ENTER)
            self.wait(lambda: self.find("#admin-dialog").get_attribute("open") is not None,
                      "no confirmation")
            self.axe_both_widths("operator unlink confirmation", "operator-unlink-confirm")
            # The dialog keeps the focus on its way out of a narrow window and back.
            self.assertIn("admin-dialog", self.driver.execute_script(
                "return document.activeElement.closest('#admin-dialog') ? 'admin-dialog' : "
                "document.activeElement.id"))
            self.find("#admin-dialog button.danger").click()
            self.wait(lambda: "Unlinked" in self.find("#admin-status").text, "no unlink notice")
        finally:
            NEAR.revoke_status = 200
        self.assertIn("No account linked", self.find("#admin-content").text)
        self.open_page("/#admin/revocations/rae")
        self.wait(lambda: "pending" in self.find("#admin-content").text, "no pending revocation")
        self.admin_screen("revocations-pending")
        # Tried again, behind a confirmation, once the network takes it.
        self.find("#admin-content button.secondary").send_keys(Keys.ENTER)
        self.wait(lambda: self.find("#admin-dialog").get_attribute("open") is not None,
                  "no confirmation of the retry")
        self.axe_both_widths("operator retry confirmation", "operator-retry-confirm")
        self.find("#admin-dialog-confirm").click()
        self.wait(lambda: "revoked" in self.find("#admin-status").text, "no retry notice")
        self.assertIn("None", self.find("#admin-content").text)
        self.open_page("/#admin/attention")
        self.admin_screen("attention")
        self.driver.back()
        self.wait(lambda: self.driver.current_url.endswith("/#admin/revocations/rae"),
                  "Back does not return to the last screen")
        self.assertEqual(self.page_errors(), [])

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
        reply = json.loads(body)
        self.assertFalse(reply["success"])
        self.assertEqual(reply["error"]["code"], 8007)

        self.open_page()
        self.assertEqual(self.view(), "accounts")
        self.assertEqual(self.card_state(), "linked")

    def test_response_headers_and_session_cookie(self):
        page = urllib.request.urlopen(HOST.url + "/", timeout=10)
        policy = dict(part.strip().split(" ", 1)
                      for part in page.headers["Content-Security-Policy"].split(";"))
        self.assertEqual(policy, {
            "default-src": "'none'", "script-src": "'self'", "style-src": "'self'",
            "img-src": "'self' https:", "connect-src": "'self'", "form-action": "'none'",
            "frame-ancestors": "'none'", "base-uri": "'none'"})
        self.assertEqual(page.headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(page.headers["Referrer-Policy"], "no-referrer")
        self.assertEqual(page.headers["Cache-Control"], "no-cache")
        html = page.read().decode()
        assets = re.findall(r'(?:href|src)="(/v/[0-9a-f]+/[^"]+)"', html)
        self.assertIn("favicon.svg", " ".join(assets))
        self.assertGreaterEqual(len([a for a in assets if a.endswith(".js")]), 2)

        # Versioned files are kept a year; text comes compressed when asked.
        for asset in assets:
            request = urllib.request.Request(HOST.url + asset, headers={"Accept-Encoding": "gzip"})
            reply = urllib.request.urlopen(request, timeout=10)
            self.assertEqual(reply.headers["Cache-Control"], "public, max-age=31536000, immutable")
            body = reply.read()
            if asset.endswith((".js", ".css")):
                self.assertEqual(reply.headers["Content-Encoding"], "gzip", asset)
                gzip.decompress(body)
        request = urllib.request.Request(HOST.url + "/", headers={"If-None-Match": page.headers["ETag"]})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(refused.exception.code, 304)

        self.open_page()
        self.sign_in("fay")
        cookie = next(c for c in self.driver.get_cookies() if c["name"] == "tarn_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")

    def test_second_visit_downloads_no_unchanged_asset(self):
        self.open_page()
        self.sign_in("gil")
        before = HOST.log_size()
        self.open_page()
        self.assertEqual(self.view(), "accounts")
        static = [(m, p, s) for m, p, s in HOST.requests_since(before)
                  if not p.startswith("/webapi/")]
        self.assertTrue(any(p == "/" for _, p, _ in static), static)
        self.assertEqual([r for r in static if r[2] != 304], [],
                         "files sent again on the second visit")

    def test_pictures_only_from_another_https_origin(self):
        self.open_page()
        self.sign_in("hal")
        self.link_by_consent("near")
        self.assertEqual(self.card_state("near"), "linked")
        cases = [
            ("https://pictures.invalid/zoe.png", "https://pictures.invalid/zoe.png"),
            ("/webapi/link/near/start", None),
            ("webapi/link/near/start", None),
            (HOST.url + "/webapi/link/near/start", None),
            ("https://127.0.0.1:1/elsewhere.png", None),
            ("//pictures.invalid/zoe.png", None),
            ("http://pictures.invalid/zoe.png", None),
            ("javascript:window.injected=1", None),
            ("data:image/png;base64,iVBORw0KGgo=", None),
            ("data:image/svg+xml,<svg onload='window.injected=1'/>", None),
        ]
        for given, shown in cases:
            with self.subTest(picture=given):
                NEAR.user["picture"] = given
                before = HOST.log_size()
                self.find("#accounts-refresh").click()
                self.idle()
                images = self.card("near").find_elements(By.CSS_SELECTOR, ".profile img")
                self.assertEqual([i.get_attribute("src") for i in images],
                                 [shown] if shown else [])
                # The frame shows the name's initial instead.
                self.assertEqual(self.in_card(".initial", "near").text, "Z")
                paths = [p for _, p, _ in HOST.requests_since(before)]
                self.assertNotIn("/webapi/link/near/start", paths)
        self.assertEqual(self.driver.execute_script("return window.injected"), None)

    def test_account_states_and_the_outcome_of_a_consent_page(self):
        self.open_page()
        self.sign_in("ida")

        # A link through the network's consent page comes back as a notice
        # on that card, once; the address is cleaned.
        self.link_by_consent("near")
        self.assertEqual(self.card_state("near"), "linked")
        self.assertEqual(self.driver.current_url, HOST.url + "/#accounts")
        self.assertIn("The account is linked.", self.card_notice("near"))
        self.assert_focus("card-notice")
        self.assertEqual(self.linked_name("near"), "Zoe Standin")
        self.assertIn("Your name and picture", self.in_card(".facts", "near").text)
        self.assertIn("messages", self.in_card(".facts", "near").text)
        self.driver.refresh()
        self.idle()
        self.assertEqual(self.card_notice("near"), "")

        # Denied at the network: said on the card, with the reason in details.
        self.link_by_consent("far")
        self.assertEqual(self.card_state("far"), "linked")
        NEAR.consent = "denied"
        self.in_card(".unlink-button", "near").click()
        self.find("#unlink-confirm").click()
        self.wait(lambda: self.card_state("near") == "unlinked", "near stays linked")
        self.idle()
        self.assertIn("Near Network confirmed that it revoked the access.", self.card_notice("near"))
        self.link_by_consent("near")
        self.assertEqual(self.card_state("near"), "unlinked")
        self.assertIn("Access was not granted", self.card_notice("near"))
        self.assertIn("reason denied", self.card_notice("near"))
        self.assert_focus("card-notice")
        self.screenshot("link-denied")

        # A callback whose request is unknown (expired, or used already).
        self.open_page("/webapi/link/near/callback?state=forged&code=x")
        self.assertEqual(self.driver.current_url, HOST.url + "/#accounts")
        self.assertIn("expired or was already used", self.card_notice("near"))
        NEAR.consent = "grant"
        self.link_by_consent("near")

        # The network refuses the token: the account stays with its name and
        # id, and can be reconnected.
        NEAR.reject = True
        self.find("#accounts-refresh").click()
        self.idle()
        self.assertEqual(self.card_state("near"), "attention")
        card = self.card("near").text
        self.assertIn("Needs attention", card)
        self.assertIn("Reconnect the account", card)
        self.assertIn("6105", self.in_card(".reason .details", "near").text)
        reconnect = self.in_card(".link-button-open", "near")
        self.assertTrue(reconnect.text.startswith("Reconnect"))
        self.assertIn("Zoe Standin", card)
        self.assertIn("si-zoe", card)

        # The network cannot be reached: still linked, with the reason and a
        # way to try again.
        FAR.stop()
        self.find("#accounts-refresh").click()
        self.idle()
        self.assertEqual(self.card_state("far"), "unreachable")
        self.assertIn("cannot be reached", self.card("far").text)
        self.assertIn("6108", self.in_card(".reason .details", "far").text)
        self.assertTrue(self.in_card(".unlink-button", "far").is_displayed())
        self.screenshot("accounts-states")
        self.axe("accounts (every state)")
        self.in_card(".retry-button", "far").click()
        self.idle()
        self.assertIn("still cannot be reached", self.card_notice("far"))
        self.assert_focus("card-notice")

        # Reconnecting mends the link.
        NEAR.reject = False
        self.link_by_consent("near")
        self.assertEqual(self.card_state("near"), "linked")
        self.assertIn("The account is linked.", self.card_notice("near"))

    def test_back_forward_and_reload_keep_the_view(self):
        self.open_page()
        self.sign_in("jon")
        self.link(ANN)
        self.in_card(".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        self.finds("#friend-list .send-button")[0].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.assertEqual(self.driver.current_url, HOST.url + "/#send/sandbox/sb-web-ben")

        self.driver.back()
        self.wait(lambda: self.view() == "friends", "Back does not return to the friends")
        self.idle()
        self.assert_focus("friends-title")
        self.driver.back()
        self.wait(lambda: self.view() == "accounts", "Back does not return to the accounts")
        self.idle()
        self.driver.forward()
        self.wait(lambda: self.view() == "friends", "Forward does not open the friends again")
        self.idle()
        self.assertEqual(len(self.finds("#friend-list li")), 3)

        self.driver.refresh()
        self.idle()
        self.assertEqual(self.view(), "friends")
        self.assertEqual(self.find("#friends-title").text, "Friends on Sandbox")
        # The first Tab after a load reaches the skip link; the focus ring
        # stands out at least 3:1 from what is around it, on the page and in
        # the header.
        self.find("body").send_keys(Keys.TAB)
        self.assertIn("skip-link", self.focused())
        for expected, around in [("sign-out", ".top-bar"), ("friends-back", "html")]:
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
            self.assertEqual(self.focused(), expected)
            ring = self.driver.execute_script(
                "const s = getComputedStyle(document.activeElement);"
                " return [s.outlineStyle, parseFloat(s.outlineWidth), s.outlineColor,"
                " getComputedStyle(document.querySelector(arguments[0])).backgroundColor];",
                around)
            self.assertNotEqual(ring[0], "none", expected)
            self.assertGreaterEqual(ring[1], 2, expected)
            self.assertGreaterEqual(contrast(ring[2], ring[3]), 3, (expected, ring))

    def test_session_ended_in_another_tab_keeps_typed_text(self):
        self.open_page()
        self.sign_in("kim")
        self.link(ANN)
        self.open_page("/#send/sandbox/sb-web-f2")
        self.assertEqual(self.view(), "send")
        self.find("#send-message").send_keys("Typed before the session ended")
        first = self.driver.current_window_handle

        self.driver.switch_to.new_window("tab")
        self.open_page()
        self.sign_out()
        self.driver.close()
        self.driver.switch_to.window(first)

        # This tab learns of it, keeps the text, and returns after signing in.
        self.wait(lambda: self.view() == "signin", "the first tab does not learn of the sign-out")
        self.assertIn("signed out in another tab", self.find("#signin-status").text)
        self.assert_focus("signin-status")
        self.screenshot("session-ended")
        self.sign_in("kim")
        self.assertEqual(self.view(), "send")
        self.assert_focus("send-title")
        self.assertEqual(self.find("#send-message").get_attribute("value"),
                         "Typed before the session ended")

        # A session that ends on the server: the call that meets it keeps
        # the text too, and so does a reload.
        self.driver.delete_cookie("tarn_session")
        self.find("#send-form button[type=submit]").click()
        self.wait(lambda: self.view() == "signin", "no sign-in after the session ended")
        self.assertIn("session has ended", self.find("#signin-status").text)
        self.driver.refresh()
        self.idle()
        self.sign_in("kim")
        self.assertEqual(self.view(), "send")
        self.assertEqual(self.find("#send-message").get_attribute("value"),
                         "Typed before the session ended")

        # A half-filled link form comes back too, but not its token: a
        # secret is kept neither in the tab's storage nor past the session.
        self.find("#send-back").click()
        self.find("#friends-back").click()
        self.wait(lambda: self.view() == "accounts", "no accounts view")
        self.idle()
        self.in_card(".link-button-open", "sandbox-two").click()
        self.card_input("social_id", "sandbox-two").send_keys("sb-web-ben")
        self.card_input("access_token", "sandbox-two").send_keys("typed-token")
        self.driver.delete_cookie("tarn_session")
        self.find("#accounts-refresh").click()
        self.wait(lambda: self.view() == "signin", "no sign-in after the session ended")
        self.sign_in("kim")
        self.assertEqual(self.view(), "accounts")
        self.assertEqual(self.card_input("social_id", "sandbox-two").get_attribute("value"),
                         "sb-web-ben")
        self.assertEqual(self.card_input("access_token", "sandbox-two").get_attribute("value"),
                         "")
        stored = self.driver.execute_script("return JSON.stringify(sessionStorage)")
        self.assertNotIn("typed-token", stored)

        # Sign out works while a call hangs.
        self.driver.execute_script(
            "const fetch = window.fetch;"
            " window.fetch = (url, init) => url === '/webapi/entry' ? new Promise(() => {})"
            "   : fetch(url, init);"
            " document.getElementById('accounts-refresh').click();")
        self.find("#sign-out").click()
        self.wait(lambda: self.view() == "signin", "Sign out waits for the call")

    def test_drafts_belong_to_the_user_who_typed_them(self):
        self.open_page()
        self.sign_in("nia")
        self.link(ANN)
        self.in_card(".link-button-open", "sandbox-two").click()
        self.card_input("social_id", "sandbox-two").send_keys("sb-web-nia-id")
        self.card_input("access_token", "sandbox-two").send_keys("nia-typed-token")
        self.in_card(".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        self.finds("#friend-list .send-button")[1].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.find("#send-message").send_keys("Nia's draft")
        self.find("#send-links").send_keys("https://example.org/nia")

        # Her session ends: nothing she typed stays on the page, and her
        # token is nowhere at all.
        self.driver.delete_cookie("tarn_session")
        self.find("#send-form button[type=submit]").click()
        self.wait(lambda: self.view() == "signin", "no sign-in after the session ended")
        typed = self.session_text()
        self.assertNotIn("nia-typed-token", typed)
        self.assertEqual(self.finds("#account-cards .card"), [])
        self.assertEqual(self.find("#send-message").get_attribute("value"), "")

        # The next user on the tab starts at the accounts, with empty forms,
        # and finds none of her drafts where she left them.
        self.sign_in("oli")
        self.assertEqual(self.view(), "accounts")
        self.assertFalse(self.in_card(".link-form", "sandbox-two").is_displayed())
        for name in ["social_id", "access_token"]:
            self.assertEqual(self.card_input(name, "sandbox-two").get_attribute("value"), "")
        self.open_page("/#send/sandbox/sb-web-f2")
        self.assertEqual(self.find("#send-message").get_attribute("value"), "")
        self.assertEqual(self.find("#send-links").get_attribute("value"), "")
        self.assertNotIn("Nia's draft", self.driver.page_source)
        self.sign_out()

        # She gets them back when she signs in again, all but the token.
        self.sign_in("nia")
        self.assertTrue(self.in_card(".link-form", "sandbox-two").is_displayed())
        self.assertEqual(self.card_input("social_id", "sandbox-two").get_attribute("value"),
                         "sb-web-nia-id")
        self.assertEqual(self.card_input("access_token", "sandbox-two").get_attribute("value"), "")
        self.open_page("/#send/sandbox/sb-web-f2")
        self.assertEqual(self.find("#send-message").get_attribute("value"), "Nia's draft")
        self.assertEqual(self.find("#send-links").get_attribute("value"), "https://example.org/nia")
        self.assertNotIn("nia-typed-token", self.session_text())

    def test_names_from_networks_stay_out_of_the_page_sentences(self):
        self.open_page()
        self.sign_in("mia")
        self.link(RTL)
        name = self.in_card(".profile .name bdi")
        self.assertEqual(name.get_attribute("textContent"), "\u202eRamin\u202c")
        self.in_card(".unlink-button").click()
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.assertTrue(self.in_order(self.find("#unlink-text bdi")), self.find("#unlink-text").text)
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.find("#unlink-dialog").is_displayed(), "dialog stays open")

        # Friends: each name in its own isolate; an invisible name counts
        # as none; an initial is a whole character; the buttons' names
        # isolate the friend's name between U+2068 and U+2069.
        self.in_card(".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        self.assertEqual([e.get_attribute("textContent")
                          for e in self.finds("#friend-list .friend-name bdi")],
                         ["\u202eTim\u202c", "\U0001F469\u200d\U0001F469\u200d\U0001F467 Family",
                          "sb-web-zwsp"])
        self.assertEqual([e.get_attribute("textContent") for e in self.finds("#friend-list .initial")],
                         ["T", "\U0001F469\u200d\U0001F469\u200d\U0001F467", "?"])
        self.assertEqual([e.get_attribute("textContent")
                          for e in self.finds("#friend-list .send-button .visually-hidden")],
                         [" to \u2068\u202eTim\u202c\u2069",
                          " to \u2068\U0001F469\u200d\U0001F469\u200d\U0001F467 Family\u2069",
                          " to \u2068sb-web-zwsp\u2069"])
        self.axe("friends (names in other directions)")

        # The send view's "To" line and its outcome keep their order.
        self.finds("#friend-list .send-button")[0].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.assertTrue(self.in_order(self.find("#send-to-name bdi")), self.find("#send-to-name").text)
        self.find("#send-message").send_keys("Hello Tim")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertTrue(self.in_order(self.find("#send-reply bdi")), self.find("#send-reply").text)
        self.set_size("390")
        self.axe("send done (a name in another direction) at 390 px")

    def test_initials_and_names_with_nothing_visible(self):
        self.open_page()
        cases = [
            # (name, shown as a name, its initial)
            ("ann", True, "A"),
            ("\U0001F600 Smiley", True, "\U0001F600"),
            ("\U0001F44B\U0001F3FD wave", True, "\U0001F44B\U0001F3FD"),
            ("\U0001F1EB\U0001F1F7 Paris", True, "\U0001F1EB\U0001F1F7"),
            ("e\u0301mile", True, "E\u0301"),
            ("\u00dfa", True, "\u00df"),
            ("\u202e\u200bzoe", True, "Z"),
            ("\u05e9\u05dc\u05d5\u05dd", True, "\u05e9"),
            ("", False, "?"),
            (" \t\n", False, "?"),
            ("\u200b", False, "?"),
            ("\u200e\u202e\u2066\u2069\ufeff", False, "?"),
            ("\u3164\u115f", False, "?"),
            ("\u0001\u007f", False, "?"),
            ("\u2800\u00ad\u034f", False, "?"),
        ]
        found = self.driver.execute_async_script("""
            const [cases, done] = arguments;
            const dom = document.querySelector('link[rel=modulepreload][href$="/dom.js"]').href;
            import(dom).then((m) => done(cases.map(([name]) => {
              const text = m.textOf(name);
              return [text !== '', m.initialOf(text)];
            })), (e) => done(String(e)));""", cases)
        self.assertEqual([tuple(f) for f in found], [(shown, initial) for _, shown, initial in cases])

    def test_the_page_says_what_the_network_did(self):
        self.open_page()
        self.sign_in("pia")

        # Unlinking on a network that cannot revoke says so before it is done.
        self.link(ANN)
        self.in_card(".unlink-button").click()
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        text = self.find("#unlink-text").text
        self.assertIn("Sandbox cannot be asked to revoke it from here", text)
        self.assertNotIn("asks Sandbox to revoke", text)
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.find("#unlink-dialog").is_displayed(), "dialog stays open")

        # A message the network refuses: the page says why, in words and
        # with the network's own reason.
        self.link_by_consent("near")
        NEAR.refuse_send = True
        self.open_page("/#send/near/si-friend")
        self.find("#send-message").send_keys("Hello")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertEqual(self.find("#send-reply .sentence").text,
                         "Not sent. Near Network does not allow this message. Its reason: not_friends.")
        self.assertIn("error 7000, network 403 not_friends", self.find("#send-reply .details").text)
        self.screenshot("send-refused-by-network")
        self.set_size("390")
        self.axe("send refused by the network at 390 px")
        self.set_size("1280")

        # A revocation the network has not confirmed stays on the card,
        # reload after reload.
        self.open_page()
        NEAR.revoke_status = 503
        self.in_card(".unlink-button", "near").click()
        self.wait(lambda: self.find("#unlink-dialog").is_displayed(), "no confirmation")
        self.assertIn("asks Near Network to revoke it.", self.find("#unlink-text").text)
        self.find("#unlink-confirm").click()
        self.wait(lambda: self.card_state("near") == "unlinked", "near stays linked")
        self.idle()
        self.assertIn("Near Network has not yet confirmed that it revoked the access",
                      self.card_notice("near"))
        self.assertEqual(self.finds('.card[data-social-type="near"] .revocation'), [])
        self.driver.refresh()
        self.idle()
        self.assertEqual(self.card_notice("near"), "")
        self.assertIn("Near Network has not yet confirmed that it revoked the access",
                      self.in_card(".revocation", "near").text)
        self.screenshot("accounts-revocation-pending")
        self.axe("accounts (a revocation pending)")

    def test_repeated_failed_sign_ins_say_how_long_to_wait(self):
        self.open_page()
        sentences = []
        for _ in range(8):
            self.find("#signin-username").clear()
            self.find("#signin-username").send_keys("mallory")
            self.find("#signin-password").send_keys("guess", Keys.ENTER)
            self.idle()
            self.wait(lambda: self.find("#signin-status").is_displayed(), "no notice")
            sentences.append(self.find("#signin-status .sentence").text)
            if "Too many" in sentences[-1]:
                break
        self.assertEqual(sentences[0], "The user name or password is wrong.")
        self.assertRegex(sentences[-1],
                         r"^Too many failed sign-ins\. Wait \d+ (second|seconds|minutes), then try again\.$")
        self.assertIn("8016", self.find("#signin-status .details").text)
        self.assert_focus("signin-status")
        self.axe("sign-in refused")

    def test_layout_of_long_and_blank_names_at_both_widths(self):
        self.open_page()
        self.sign_in("lea")
        self.link(LONG)
        for size in SIZES:
            self.set_size(size)
            width = SIZES[size][0]
            scroll = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(scroll, width, f"the page is wider than {width} px")
            height = self.driver.execute_script("return document.documentElement.scrollHeight")
            self.assertLess(height, 3000, f"the long name stretches the page at {width} px")
            title, button = (self.find(".top-bar h1").rect, self.find("#sign-out").rect)
            self.assertLess(abs((title["y"] + title["height"] / 2) -
                                (button["y"] + button["height"] / 2)), 8,
                            f"the header takes more than one row at {width} px")
        self.screenshot("accounts-long-name")
        self.axe("accounts (long name) at 390 px")
        self.set_size("1280")
        self.axe("accounts (long name)")
        self.in_card(".link-button-open", "sandbox-two").click()
        self.card_input("social_id", "sandbox-two").send_keys("x")
        self.card_input("access_token", "sandbox-two").send_keys("y", Keys.ENTER)
        self.wait(lambda: self.card_notice("sandbox-two") != "", "no notice for a wrong token")
        self.axe("accounts (link refused)")
        self.in_card(".friends-button").click()
        self.wait(lambda: self.view() == "friends", "no friends view")
        self.idle()
        names = [e.text for e in self.finds("#friend-list .friend-name")]
        self.assertEqual(names, ["sb-web-blank", "Ann Webtest"])
        self.axe("friends")
        self.finds("#friend-list .send-button")[0].click()
        self.wait(lambda: self.view() == "send", "no send view")
        self.axe("send")
        self.find("#send-message").send_keys("Hello")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertEqual(self.find("#send-reply").text, "Message sent to sb-web-blank.")
        self.axe("send done")
        to = self.find("#send-to")
        to.clear()
        to.send_keys("sb-web-stranger")
        self.find("#send-message").send_keys("Hello")
        self.find("#send-form button[type=submit]").click()
        self.idle()
        self.assertTrue(self.find("#send-reply").text.startswith("Not sent."))
        self.axe("send refused")
        self.sign_out()
        self.axe("sign-in")
        self.set_size("390")
        self.axe("sign-in at 390 px")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--outbox", required=True)
    parser.add_argument("--web-root", required=True)
    parser.add_argument("--sandbox-data", required=True)
    parser.add_argument("--networks", required=True)
    parser.add_argument("--axe", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--docs-screenshots")
    global ARGS
    ARGS, rest = parser.parse_known_args()
    if webdriver is None:
        sys.exit("python3-selenium is missing: run scripts/install-deps")
    ARGS.chromium = find_tool("TARN_CHROMIUM", ["chromium", "chromium-browser"])
    ARGS.chromedriver = find_tool("TARN_CHROMEDRIVER", ["chromedriver"])
    if not ARGS.chromium or not ARGS.chromedriver:
        sys.exit("chromium and chromium-driver are missing: run scripts/install-deps")
    if not os.path.isfile(ARGS.axe):
        sys.exit(f"axe-core is missing ({ARGS.axe}): run npm ci in tests/web/axe")
    os.makedirs(ARGS.screenshots, exist_ok=True)
    if ARGS.docs_screenshots:
        os.makedirs(ARGS.docs_screenshots, exist_ok=True)
    # WebDriver talks to chromedriver on loopback; never through a proxy.
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
