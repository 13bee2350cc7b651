// The three engines the page is tested in, behind one small interface: Chromium and Firefox through
// puppeteer-core (CDP and WebDriver BiDi), WebKitGTK through WebKitWebDriver, spoken to here over
// plain WebDriver HTTP (a session, a URL, a script, a file input, keys, a screenshot).
//
//   const browser = await launch("chromium" | "firefox" | "webkit");
//   const page = await browser.open(url, { languages, before, ready });  // ready: fn run once loaded
//   await page.eval(fn, ...args);          // fn may be async; its result comes back as JSON
//   await page.upload(selector, paths);    // sets an <input type=file>'s files, as a person would
//   await page.press(key);                 // "Tab" or "Enter"
//   await page.inject(source);             // runs a script's text in the page, whatever its policy
//   browser.pid                            // the process whose tree is the browser, for its memory
//   window.n88cutRefused                   // what the page's policy refused since the page began
//                                          // (not in webkit, where no script runs before the page's)
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";

export const engines = ["chromium", "firefox", "webkit"];

// A script the driver never answers (seen once in Firefox) fails the test in minutes, naming the
// script, rather than holding the whole suite until its timeout.
const EvalSeconds = 600;
const NavigationSeconds = 120;
function answered(promise, fn) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer in ${EvalSeconds} s to: ${String(fn).slice(0, 200)}`)),
                       EvalSeconds * 1000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const binaries = {
  chromium: ["chromium"],
  firefox: ["firefox-esr", "firefox"],
  webkit: ["WebKitWebDriver"],
};
// The browser WebKitWebDriver starts: Debian's WebKitGTK ships MiniBrowser beside its processes.
const miniBrowsers = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                      "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                      "/usr/libexec/webkit2gtk-4.1/MiniBrowser"];

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

// What the engine needs that this machine lacks, or null.
export function missing(engine) {
  const found = binaries[engine].map(onPath).find(Boolean);
  if (!found) return `no ${binaries[engine][0]} on the PATH`;
  if (engine === "webkit" && !miniBrowsers.some((f) => fs.existsSync(f))) return "no WebKitGTK MiniBrowser";
  if (engine === "webkit" && !process.env.DISPLAY) return "no display (run it under xvfb-run)";
  return null;
}

export async function launch(engine, npm) {
  if (engine === "webkit") return launchWebKit();
  const require = createRequire(path.join(npm, "package.json"));
  const puppeteer = require("puppeteer-core");
  const options = engine === "chromium" ? {
    browser: "chrome",
    executablePath: onPath("chromium"),
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-default-apps"],
  } : {
    browser: "firefox",
    executablePath: binaries.firefox.map(onPath).find(Boolean),
    extraPrefsFirefox: { "browser.download.start_downloads_in_tmp_dir": true },
  };
  const start = () => puppeteer.launch({ headless: true, protocolTimeout: 1200000, ...options });
  let browser = await start();
  const pages = new Set();
  // A browser that will not answer: closed if it lets us, then killed with everything it started
  // (puppeteer starts it in a process group of its own).
  async function restart() {
    const pid = browser.process().pid;
    await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 10000))]).catch(() => {});
    try { process.kill(-pid, "SIGKILL"); } catch { /* gone */ }
    browser = await start();
  }
  return {
    engine,
    get puppeteer() { return browser; },
    get pid() { return browser.process().pid; },
    // Firefox now and then leaves a file:// page's content process waiting for good as the page
    // starts (seen about once in seventy fresh browsers, idle or loaded, before or just after its
    // load event; never with the page's worker left idle): the tab shows the URL and answers no
    // script, and every tab opened after it in that browser does the same. Such a browser is given
    // up for a fresh one, where no page of ours is open in it, else a new tab is tried; `ready` is
    // part of the wait.
    async open(url, options = {}) {
      for (let attempt = 1; ; ++attempt) {
        const opened = this.openOnce(url, options);
        const late = new Promise((resolve) => setTimeout(resolve, NavigationSeconds * 1000, null));
        const page = await Promise.race([opened, late]).catch((error) => {
          console.error(`${engine}: ${url}: ${error.message}`);
          return null;
        });
        if (page) return page;
        if (attempt === 3) throw new Error(`${url} did not load in ${NavigationSeconds} s, three times`);
        opened.then((p) => p.close(), () => {});
        if (pages.size === 0) {
          console.error(`${engine}: ${url} did not load in ${NavigationSeconds} s; starting the browser again`);
          await restart();
        } else {
          console.error(`${engine}: ${url} did not load in ${NavigationSeconds} s; opening it in a new tab`);
        }
      }
    },
    async openOnce(url, { languages = ["en-US", "en"], before = null, ready = null } = {}) {
      const page = await browser.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(e.message));
      await page.evaluateOnNewDocument((langs) => {
        Object.defineProperty(navigator, "languages", { get: () => langs });
        Object.defineProperty(navigator, "language", { get: () => langs[0] });
      }, languages);
      // What the page's policy refused, from the first request on (the icon a browser asks for
      // by itself comes before any script of the test could listen).
      await page.evaluateOnNewDocument(() => {
        window.n88cutRefused = [];
        document.addEventListener("securitypolicyviolation", (e) => {
          window.n88cutRefused.push(`${e.violatedDirective} ${e.blockedURI}`);
        });
      });
      if (before) await page.evaluateOnNewDocument(before);
      // No deadline of puppeteer's own: `open` keeps the time.
      await page.goto(url, { waitUntil: "load", timeout: 0 });
      if (ready) await page.evaluate(ready);
      pages.add(page);
      return {
        puppeteer: page,
        errors,
        eval: (fn, ...args) => answered(page.evaluate(fn, ...args), fn),
        inject: (source) => page.evaluate(source),
        upload: async (selector, files) => (await page.$(selector)).uploadFile(...files),
        press: (key) => page.keyboard.press(key),
        screenshot: (file) => page.screenshot({ path: file, fullPage: true }),
        close: () => { pages.delete(page); return page.close(); },
      };
    },
    close: () => browser.close(),
  };
}

const freePort = () => new Promise((resolve) => {
  const server = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

async function launchWebKit() {
  const port = await freePort();
  const driver = spawn(onPath("WebKitWebDriver"), [`--port=${port}`], { stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  // Plain http, not fetch: fetch gives up on an answer that takes over 5 minutes, and a script
  // that waits for the 2 GiB chain under load takes that long.
  async function call(method, route, body) {
    const text = body === undefined ? "" : JSON.stringify(body);
    const answer = await new Promise((resolve, reject) => {
      const request = http.request(base + route, {
        method,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
      }, (response) => {
        const parts = [];
        response.on("data", (part) => parts.push(part));
        response.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
        response.on("error", reject);
      });
      request.on("error", reject);
      request.end(text);
    });
    const { value } = JSON.parse(answer);
    if (value && value.error) throw new Error(`${route}: ${value.error}: ${value.message}`);
    return value;
  }
  for (let i = 0; ; ++i) {
    try { await call("GET", "/status"); break; } catch (error) {
      if (i === 100) throw error;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const binary = miniBrowsers.find((f) => fs.existsSync(f));
  const pages = [];
  return {
    engine: "webkit",
    pid: driver.pid,
    // WebDriver has no script that runs before the page's own: a language is chosen with the
    // page's own switch, and `before` is not offered.
    async open(url, { languages = ["en-US", "en"], ready = null } = {}) {
      const session = await call("POST", "/session", { capabilities: { alwaysMatch: {
        "webkitgtk:browserOptions": { binary, args: ["--automation"] },
      } } });
      const route = `/session/${session.sessionId}`;
      await call("POST", `${route}/timeouts`, { script: 1200000, pageLoad: 60000 });
      await call("POST", `${route}/url`, { url });
      const run = (fn, args) => call("POST", `${route}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
                 Promise.resolve().then(() => (${fn})(...Array.from(arguments).slice(0, -1)))
                   .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.stack || e) }));`,
        args,
      });
      const page = {
        errors: [],
        async eval(fn, ...args) {
          const result = await run(fn.toString(), args);
          if ("error" in result) throw new Error(result.error);
          return result.ok;
        },
        inject: (source) => call("POST", `${route}/execute/sync`, { script: source, args: [] }),
        async upload(selector, files) {
          const element = await call("POST", `${route}/element`, { using: "css selector", value: selector });
          const id = Object.values(element)[0];
          await call("POST", `${route}/element/${id}/value`, { text: files.join("\n") });
        },
        async press(key) {
          const value = { Tab: "\uE004", Enter: "\uE007" }[key];
          await call("POST", `${route}/actions`, { actions: [{ type: "key", id: "keys", actions: [
            { type: "keyDown", value }, { type: "keyUp", value }] }] });
        },
        async screenshot(file) {
          fs.writeFileSync(file, Buffer.from(await call("GET", `${route}/screenshot`), "base64"));
        },
        async close() {
          pages.splice(pages.indexOf(page), 1);
          await call("DELETE", route).catch(() => {});
        },
      };
      pages.push(page);
      const wantJapanese = /^ja\b/i.test(languages[0]);
      await page.eval(async (ja) => {
        for (let i = 0; i < 200 && !document.getElementById("language").textContent; ++i) {
          await new Promise((r) => setTimeout(r, 25));
        }
        if ((document.documentElement.lang === "ja") !== ja) document.getElementById("language").click();
      }, wantJapanese);
      if (ready) await page.eval(ready);
      return page;
    },
    async close() {
      for (const page of [...pages]) await page.close();
      driver.kill();
    },
  };
}
