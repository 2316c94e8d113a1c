#!/usr/bin/env python3
"""The example site in a real browser: headless Chromium driven through WebDriver against the
real binary, serving a copy of examples/site with a fresh data directory on a free port.

Usage: site_test.py --binary build/quillmire --source . --out build/browser
On a failure the screenshot and the page source are saved under --out and named in the message.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 20  # seconds for anything the page should show; a first Argon2id hash takes a while


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copy_site(source, target):
    # Without what a local `make run` may have left beside the site: its data, its file area,
    # compressed variants of static files.
    def ignore(directory, names):
        top = os.path.samefile(directory, source)
        return [n for n in names if (top and n in ("data", "fs")) or n.endswith((".gz", ".br", ".zst"))]
    shutil.copytree(source, target, ignore=ignore)


def find_program(setting, names):
    path = os.environ.get(setting) or next(filter(None, (shutil.which(n) for n in names)), None)
    if not path:
        sys.exit(f"{names[0]} not found: install it (scripts/install-deps.sh) or set {setting}")
    return path


class Server:
    def __init__(self, binary, site, port, log_path):
        self.log_path = log_path
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary], cwd=site, stdout=self.log, stderr=subprocess.STDOUT,
                                     env={**os.environ, "NO_COLOR": "1"})
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server ended at start:\n{self.output()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the server does not listen on {port}:\n{self.output()}")
                time.sleep(0.05)  # polling for the listener, not waiting for a result

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def browser(user_data_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 f"--user-data-dir={user_data_dir}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    service = Service(find_program("CHROMEDRIVER", ["chromedriver"]))
    return webdriver.Chrome(service=service, options=options)


class SiteSteps:
    def __init__(self, driver, base):
        self.d = driver
        self.base = base
        self.step = "start"

    # Waiting on what the page shows ---------------------------------------------------------

    def wait(self, condition, what):
        # A condition checked while the page is being replaced can meet an element of the old
        # one ("does not belong to the document"): checked again until the time is up.
        try:
            return WebDriverWait(self.d, WAIT, ignored_exceptions=(WebDriverException,)).until(condition)
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}") from None

    def navigate(self, action):
        """Runs action (a click that loads another page) and waits until the old page is gone, so
        that what is looked for next is looked for on the new one."""
        old = self.d.find_element(By.TAG_NAME, "html")
        action()
        self.wait(EC.staleness_of(old), "the next page")

    def flash(self, kind, text):
        self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, f".flash-{kind}"), text),
                  f'the {kind} message "{text}"')

    def no_flash(self):
        found = [e.text for e in self.d.find_elements(By.CSS_SELECTOR, ".flash")]
        assert not found, f"a flash message shown again: {found}"

    def open(self, path, heading):
        self.d.get(self.base + path)
        self.wait(EC.text_to_be_present_in_element((By.TAG_NAME, "h1"), heading), f"the heading {heading!r}")

    def fill(self, form, **fields):
        for name, value in fields.items():
            field = self.d.find_element(By.CSS_SELECTOR, f"{form} [name={name}]")
            field.clear()
            field.send_keys(value)

    def submit(self, form, loads=True):
        button = self.d.find_element(By.CSS_SELECTOR, f"{form} button[type=submit]")
        if loads:
            self.navigate(button.click)
        else:
            button.click()  # answered by the page's script, which stays

    def entry_texts(self):
        return [e.text for e in self.d.find_elements(By.CSS_SELECTOR, "#entries .message")]

    def entry(self, text):
        for li in self.d.find_elements(By.CSS_SELECTOR, "#entries li"):
            if li.find_element(By.CSS_SELECTOR, ".message").text == text:
                return li
        raise AssertionError(f"no entry {text!r} among {self.entry_texts()}")

    def fetch(self, method, path, body=None, headers=None):
        """Runs fetch() inside the page (same origin, the page's cookies): [status, body]."""
        return self.d.execute_async_script("""
            const [method, path, body, headers, done] = arguments;
            fetch(path, {method, headers, body}).then(async r => done([r.status, await r.text()]))
              .catch(e => done([0, String(e)]));""", method, path, body, headers or {})

    # The walk through the site ---------------------------------------------------------------

    def run(self, upload_path, upload_text):
        self.step = "sign up"
        self.open("/signup", "Sign up")
        self.fill("form.card", name="ada", password="correct horse")
        self.submit("form.card")
        self.flash("success", "Welcome, ada! Your account is ready.")
        assert self.d.current_url.endswith("/guestbook"), self.d.current_url

        self.step = "log out"
        self.navigate(self.d.find_element(By.ID, "logout").click)
        self.flash("success", "You are logged out.")
        self.wait(EC.presence_of_element_located((By.LINK_TEXT, "Log in")), "the log-in link")

        self.step = "members only"
        self.d.get(self.base + "/guestbook")
        self.flash("error", "Please log in to see that page.")
        assert self.d.current_url.endswith("/login"), self.d.current_url

        self.step = "wrong password"
        self.fill("form.card", name="ada", password="wrong horse")
        self.submit("form.card")
        self.flash("error", "Unknown name or wrong password.")

        self.step = "log in"
        self.fill("form.card", name="ada", password="correct horse")
        self.submit("form.card")
        self.flash("success", "Welcome back, ada!")
        assert self.d.find_element(By.CSS_SELECTOR, ".account .who").text == "ada"

        self.step = "post an entry"
        message = "Hello from <b>Chromium</b> & co"
        self.fill("#entry-form", message=message)
        self.submit("#entry-form")
        self.flash("success", "Thanks, ada! Your entry was saved.")
        self.entry(message)  # shown as text: the markup was escaped
        self.d.refresh()
        self.wait(EC.presence_of_element_located((By.ID, "entries")), "the entry list")
        self.no_flash()
        self.entry(message)

        self.step = "edit the entry"
        self.navigate(self.entry(message).find_element(By.LINK_TEXT, "Edit").click)
        self.wait(EC.text_to_be_present_in_element_value((By.CSS_SELECTOR, "#edit-form textarea"), message),
                  "the entry in the edit form")
        self.fill("#edit-form", message="Edited in Chromium")
        self.submit("#edit-form")
        self.flash("success", "Your entry was updated.")
        self.entry("Edited in Chromium")
        assert message not in self.entry_texts(), self.entry_texts()

        self.step = "delete the entry"
        self.navigate(self.entry("Edited in Chromium").find_element(By.CSS_SELECTOR, "button.danger").click)
        self.flash("success", "Your entry was deleted.")
        assert self.entry_texts() == [], self.entry_texts()

        self.step = "upload a file"
        self.open("/files", "Files")
        self.d.find_element(By.CSS_SELECTOR, "#upload-form input[type=file]").send_keys(upload_path)
        self.submit("#upload-form")
        stored = re.sub(r"[^\w.-]", "_", os.path.basename(upload_path))
        self.flash("success", f"Stored {stored}.")
        link = self.d.find_element(By.LINK_TEXT, stored)
        status, body = self.fetch("GET", link.get_attribute("href"))
        assert [status, body] == [200, upload_text], [status, body]

        self.step = "the JSON API from the page"
        self.open("/guestbook", "Guestbook")
        self.fill("#api-form", message="Sent with fetch")
        self.submit("#api-form", loads=False)
        self.wait(EC.text_to_be_present_in_element((By.ID, "api-result"), "(HTTP 201)"), "the API's 201")
        self.entry("Sent with fetch")
        self.submit("#api-form", loads=False)  # now empty
        self.wait(EC.text_to_be_present_in_element((By.ID, "api-result"), "HTTP 400: Please write a message."),
                  "the API's 400 with its error")
        self.d.refresh()
        self.wait(EC.presence_of_element_located((By.ID, "entries")), "the entry list")
        self.entry("Sent with fetch")  # stored, not only drawn by the script
        status, _ = self.fetch("POST", "/api/entries", '{"message": "no header"}', {"Content-Type": "application/json"})
        assert status == 403, f"an API call without the CSRF header got {status}"

        self.step = "a form without its token"
        self.d.execute_script("document.querySelector('#entry-form [name=_csrf_token]').remove()")
        self.fill("#entry-form", message="Forged entry")
        self.submit("#entry-form")
        # An empty 403 answer, which Chromium shows as its own error page.
        self.wait(lambda d: "HTTP ERROR 403" in d.page_source, "the 403 answer")
        self.open("/guestbook", "Guestbook")
        assert "Forged entry" not in self.entry_texts(), self.entry_texts()
        assert "no header" not in self.entry_texts(), self.entry_texts()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="quillmire-browser-")
    site = os.path.join(work, "site")
    copy_site(os.path.join(args.source, "examples", "site"), site)
    port = free_port()
    config = os.path.join(site, "config")
    with open(config) as f:
        text = f.read()
    moved = re.sub(r"\bport\s+\d+", f"port {port}", text, count=1)
    assert moved != text, "the site's config names no port"
    with open(config, "w") as f:
        f.write(moved)
    upload_text = "Notes from the browser test.\n"
    upload_path = os.path.join(work, "notes from chromium.txt")
    with open(upload_path, "w") as f:
        f.write(upload_text)

    server = Server(os.path.abspath(args.binary), site, port, os.path.join(work, "server.log"))
    driver = None
    failure = None
    try:
        driver = browser(os.path.join(work, "chromium-profile"))
        steps = SiteSteps(driver, f"http://localhost:{port}")
        try:
            steps.run(upload_path, upload_text)
        except Exception as e:
            shot = os.path.join(args.out, "failure.png")
            source = os.path.join(args.out, "failure.html")
            driver.save_screenshot(shot)
            with open(source, "w") as f:
                f.write(driver.page_source)
            failure = (f"step '{steps.step}' failed at {driver.current_url}: {e}\n"
                       f"screenshot: {shot}\npage source: {source}\n{traceback.format_exc()}")
    finally:
        if driver:
            driver.quit()
        status = server.stop()
    with open(server.log_path) as f:
        log = f.read()
    shutil.rmtree(work, ignore_errors=True)
    if failure:
        sys.exit(f"{failure}\nserver log:\n{log}")
    errors = [line for line in log.splitlines() if "[E]" in line]
    if errors:
        sys.exit("the server logged errors:\n" + "\n".join(errors))
    if status != 0:
        sys.exit(f"the server ended with status {status}:\n{log}")
    print("browser walk through the example site: ok")


if __name__ == "__main__":
    main()
