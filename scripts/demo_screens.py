#!/usr/bin/env python3
"""The README's pictures from the demo set-up of a fresh `scripts/run`.

  demo_screens.py --host TARN_HOST --out DIR

Serves a fresh data folder as scripts/run does (the first user `demo`, the
default networks: the sandbox alone, with its shipped demo accounts), then,
in headless Chromium, signs in (once with a wrong password), links the demo
account sb-alice, lists its friends, sends one a message and another to an
id that is no friend, unlinks, and is signed out in another tab, saving each
screen whole (the window as tall as the page) at 1280 and 390 pixels wide
as NAME-1280.png and NAME-390.png in DIR: signin, signin-refused, link-form,
accounts, friends, send, send-refused, unlink-confirm, accounts-after-unlink
and session-ended.
"""
import argparse
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

WIDTHS = {"1280": (1280, 800), "390": (390, 844)}
WAIT_SECONDS = 20


def wait(check, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception:  # the page is between two states
            pass
        time.sleep(0.05)
    sys.exit(f"demo_screens: {what}")


class Page:
    def __init__(self, driver, url, out):
        self.driver, self.url, self.out = driver, url, out

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def idle(self):
        wait(lambda: self.driver.execute_script(
            "return document.body.dataset.ready === 'true' &&"
            " document.getElementById('main').getAttribute('aria-busy') === 'false'"),
            "the page stays busy")

    def view(self):
        return self.driver.execute_script("return document.body.dataset.view")

    def size(self, width, height):
        # The window's outer size that gives this inner size.
        self.driver.set_window_size(width, height)
        inner = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        if inner != [width, height]:
            self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    def shoot(self, name):
        """The screen at each width, the window as tall as the page."""
        for label, (width, height) in WIDTHS.items():
            self.size(width, height)
            full = self.driver.execute_script(
                "return Math.max(document.documentElement.scrollHeight,"
                " document.body.scrollHeight)")
            self.size(width, max(height, full))
            self.driver.save_screenshot(os.path.join(self.out, f"{name}-{label}.png"))
        self.size(*WIDTHS["1280"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        sys.exit("chromium and chromium-driver are missing: run scripts/install-deps")
    os.environ["NO_PROXY"] = "*"
    os.makedirs(args.out, exist_ok=True)

    data = tempfile.mkdtemp(prefix="tarn-demo-")
    profile = tempfile.mkdtemp(prefix="tarn-demo-chromium-")
    password = secrets.token_urlsafe(18)
    host = driver = None
    try:
        subprocess.run([args.host, "user", "add", "demo", "--password-stdin", "--data-dir", data],
                       input=password + "\n", text=True, check=True, stdout=subprocess.DEVNULL)
        host = subprocess.Popen([args.host, "serve", "--data-dir", data, "--address", "127.0.0.1",
                                 "--port", "0", "--access-log", "off"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", host.stdout.readline())
        if not match:
            sys.exit("demo_screens: tarn-host did not start")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ["--headless", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                     "--disable-background-networking", "--disable-dev-shm-usage",
                     f"--user-data-dir={profile}"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
        page = Page(driver, match.group(1), args.out)
        page.size(*WIDTHS["1280"])

        driver.get(page.url + "/")
        page.idle()
        page.shoot("signin")
        page.find("#signin-username").send_keys("demo")
        page.find("#signin-password").send_keys("a guess", Keys.ENTER)
        wait(lambda: page.find("#signin-status").is_displayed(), "no wrong-password notice")
        page.shoot("signin-refused")
        page.find("#signin-password").clear()
        page.find("#signin-password").send_keys(password, Keys.ENTER)
        wait(lambda: page.view() != "signin", "still on the sign-in view")
        page.idle()

        # The quick start's demo account.
        card = '.card[data-social-type="sandbox"]'

        def link():
            page.find(f"{card} .link-button-open").click()
            page.find(f'{card} input[name="social_id"]').send_keys("sb-alice")
            page.find(f'{card} input[name="access_token"]').send_keys("sandbox-demo-token-alice")

        def linked():
            return page.find(card).get_attribute("data-state") == "linked"

        link()
        page.shoot("link-form")
        page.find(f'{card} input[name="access_token"]').send_keys(Keys.ENTER)
        wait(linked, "no link")
        page.idle()
        page.shoot("accounts")

        page.find(f"{card} .friends-button").click()
        wait(lambda: page.view() == "friends", "no friends view")
        page.idle()
        while page.find("#friends-more").is_displayed():
            page.find("#friends-more").click()
            page.idle()
        page.shoot("friends")

        page.finds("#friend-list .send-button")[0].click()
        wait(lambda: page.view() == "send", "no send view")
        page.find("#send-message").send_keys("Are we still on for Thursday? The notes are here.")
        page.find("#send-links").send_keys("https://example.org/notes")
        page.find("#send-form button[type=submit]").click()
        page.idle()
        wait(lambda: page.find("#send-reply").text.startswith("Message sent"), "not sent")
        page.shoot("send")
        to = page.find("#send-to")
        to.clear()
        to.send_keys("sb-oscar")
        page.find("#send-message").send_keys("Hello Oscar, it was good to meet you.")
        page.find("#send-form button[type=submit]").click()
        page.idle()
        wait(lambda: page.find("#send-reply").text.startswith("Not sent"), "sent to a stranger")
        page.shoot("send-refused")

        page.find("#send-back").click()
        page.find("#friends-back").click()
        wait(lambda: page.view() == "accounts", "no accounts view")
        page.idle()
        page.find(f"{card} .unlink-button").click()
        wait(lambda: page.find("#unlink-dialog").is_displayed(), "no confirmation")
        page.shoot("unlink-confirm")
        page.find("#unlink-confirm").click()
        wait(lambda: page.find(card).get_attribute("data-state") == "unlinked", "still linked")
        page.idle()
        page.shoot("accounts-after-unlink")

        # Signed out in another tab while a message is being written.
        link()
        page.find(f'{card} input[name="access_token"]').send_keys(Keys.ENTER)
        wait(linked, "no link")
        driver.get(page.url + "/#send/sandbox/sb-bob")
        page.idle()
        page.find("#send-message").send_keys("See you at the station at nine")
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(page.url + "/")
        page.idle()
        page.find("#sign-out").click()
        wait(lambda: page.view() == "signin", "not signed out")
        driver.close()
        driver.switch_to.window(first)
        wait(lambda: page.view() == "signin", "the first tab does not learn of the sign-out")
        page.shoot("session-ended")
    finally:
        if driver:
            driver.quit()
        if host:
            host.terminate()
            host.wait(timeout=60)
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


main()
