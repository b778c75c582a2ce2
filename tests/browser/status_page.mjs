// Opens the status page of a running agent in headless Chromium and uses it as a person would:
// types across refreshes and saves, reads the summary while a project runs and after a pause,
// selects the status box, switches the language, and runs the compute bootstrap with and without
// a companion. Keeps screenshots of the page in Chinese and English, running and paused.
// Usage: node status_page.mjs AGENT_BINARY ARTIFACT_DIR
import { spawn } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, launchChromium, until } from "./browser_support.mjs";

const [agentBinary, artifactDir] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tessary-browser-"));
const home = join(dir, "home");
const companion = join(dir, "companion");
mkdirSync(companion, { recursive: true });

const { privateKey } = generateKeyPairSync("ed25519");
writeFileSync(join(companion, "node.pem"), privateKey.export({ type: "pkcs8", format: "pem" }));

// The outside parties: the companion's bootstrap service says this is a Full-Weight node; the
// control plane answers heartbeats and worker polls, takes the Tensor Index, hands out a project
// once the test offers one and holds the report of its discovery plan until the test lets it go
// (so the run waits in DISCOVERING); powershell.exe is a shell that runs the ignition script,
// which prints its phases slowly.
const serve = (answer) => new Promise((resolve) => {
  const server = createHttpServer(answer);
  server.listen(0, "127.0.0.1", () => resolve(server));
});
const json = (res, status, value) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
};
const companionService = await serve((req, res) => json(res, 200, {
  checkpoint_id: "ZELK-ONDREL-GROK1", ondrel_source_dir: join(dir, "archive"), archive_manifest_path: join(dir, "manifest.json"),
  archive_manifest_sha256: "ABC123", archive_full_verified: true, archive_attestation_accepted: true, full_weight: true,
}));
let offered = null;
const held = [];
const answered = ["/api/v1/tessary/heartbeat", "/api/v1/tessary/reports", "/api/v1/inference/worker/poll",
  "/api/v1/compute/worker/poll"];
const controlPlane = await serve((req, res) => {
  let body = "";
  req.on("data", (chunk) => { body += chunk; });
  req.on("end", () => {
    const path = req.url.split("?")[0];
    if (path === "/api/v1/compute/bootstrap/tensor-index")
      return json(res, 200, { ok: true, tensor_index: { id: "ti-browser" }, compute_group: { id: "cg-browser", status: "FORMING" } });
    if (path === "/api/v1/tessary/projects/poll") {
      const projects = offered ? [offered] : [];
      offered = null;
      return json(res, 200, { projects });
    }
    if (path === "/api/v1/tessary/reports" && body.includes('"DISCOVERY_PLAN"')) return held.push(res);
    if (answered.includes(path)) return json(res, 200, { ok: true });
    json(res, 503, { error: "not here" });
  });
});
mkdirSync(join(dir, "bin"));
writeFileSync(join(dir, "bin", "powershell.exe"), '#!/bin/sh\nexec /bin/sh "$5"\n');
chmodSync(join(dir, "bin", "powershell.exe"), 0o755);
mkdirSync(join(companion, "compute"));
writeFileSync(join(companion, "compute", "Auto-ZELK-Grok1-Ignition.ps1"), [
  "echo 'Auto ignition starting'",
  `echo '{"phase":"BUILDING_INVENTORY","message":"Reading the archive"}'`,
  "sleep 4",
  `echo '{"phase":"BUILDING_TENSOR_INDEX","message":"Indexing tensors"}'`,
  "sleep 4",
  `echo '{"tensors":[]}' > "${join(dir, "index.json")}"`,
  `echo '{"ok":true,"tensor_index_path":"${join(dir, "index.json")}"}'`,
].join("\n") + "\n");

writeFileSync(join(companion, "config.json"), JSON.stringify({
  server_url: `http://127.0.0.1:${controlPlane.address().port}`, auth_token: "token", node_id: "browser-node",
  node_private_path: join(companion, "node.pem"), display_name: "Browser", region: "test",
}));
// No automatic bootstrap: the test starts one from the page.
mkdirSync(home, { recursive: true });
// No timed cycle during the test either: projects run when the page asks for one.
writeFileSync(join(home, "config.json"), JSON.stringify({
  format: "ZELK_TESSARY_CONFIG_V7", enabled: true, compute_bootstrap_auto: false, poll_seconds: 3600,
}));

const port = await freePort();
const address = `127.0.0.1:${port}`;
let log = "";
const agent = spawn(agentBinary, [], {
  env: {
    ...process.env, ZELK_TESSARY_HOME: home, ZELK_COMPANION_HOME: companion, ZELK_TESSARY_LISTEN: address,
    ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES: "http://127.0.0.1:9/v1/chat/completions",
    ...Object.fromEntries(["BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX", "DOI"]
      .map((s) => [`ZELK_TESSARY_ENDPOINT_${s}`, "http://127.0.0.1:9"])),
    ZELK_TESSARY_ENDPOINT_COMPANION: `http://127.0.0.1:${companionService.address().port}`,
    PATH: `${join(dir, "bin")}:${process.env.PATH}`,
  },
  stdio: ["ignore", "ignore", "pipe"],
});
agent.stderr.on("data", (chunk) => { log += chunk; });

let browser;
try {
  await until("the agent to listen", () => log.includes("listening on"));
  browser = await launchChromium();
  const context = await browser.newContext({ locale: "zh-TW", viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  await page.goto(`http://${address}/`);
  const text = (id) => page.locator(`#${id}`).textContent();
  const value = (id) => page.locator(`#${id}`).inputValue();
  const stored = () => JSON.parse(readFileSync(join(home, "config.json"), "utf8"));
  // Resolves once the page has fetched and shown the next status.
  const refreshed = async () => {
    await page.waitForResponse((r) => r.url().endsWith("/api/status"));
    await page.waitForTimeout(300);
  };
  const expectText = async (id, ...parts) => {
    await until(`#${id} to show ${parts.join(" and ")}`, async () => {
      const shown = await text(id);
      return parts.every((p) => shown.includes(p));
    });
  };

  await until("the status document", async () => (await text("out")).includes('"ok": true'));
  const loadMs = await page.evaluate(() => performance.getEntriesByType("navigation")[0].duration);
  console.log(`page load: ${loadMs.toFixed(1)} ms`);
  const status = JSON.parse(await text("out"));
  if (status.node_id !== "browser-node") throw new Error(`unexpected node ${status.node_id}`);
  const bootstrap = JSON.parse(await text("bootstrapState"));
  if (bootstrap.phase !== "IDLE" || bootstrap.running !== false) throw new Error(`bootstrap block: ${await text("bootstrapState")}`);
  await expectText("sumBadge", "運行中");
  await expectText("sumPlane", "有回應（");
  await expectText("sumInference", "未就緒", "127.0.0.1:9");

  // A page on another loopback port cannot show the status page in a frame, so a click there
  // cannot press a button of it.
  const framer = createHttpServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><iframe id="f" src="http://${address}/" width="1000" height="800"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, "127.0.0.1", resolve));
  try {
    const framing = await browser.newPage();
    await framing.goto(`http://127.0.0.1:${framer.address().port}/`);
    await framing.waitForTimeout(1000);
    const child = framing.frames().find((f) => f !== framing.mainFrame());
    if (child && (await child.$("#pause").catch(() => null))) throw new Error("the status page was shown in a frame");
    await framing.mouse.click(300, 200);
    await framing.close();
  } finally {
    framer.close();
  }
  const afterFraming = await (await fetch(`http://${address}/api/status`)).json();
  if (afterFraming.state.paused) throw new Error("a click on the framing page paused the agent");

  // What the user types survives refreshes and the saves of other sections; a save sends what
  // the form shows, after which the fields show what was stored (trimmed, lower-cased).
  await page.selectOption("#mode", "RESEARCH");
  await page.fill("#infURL", "  http://127.0.0.1:9/v1/chat/completions ");
  await page.fill("#infModel", "browser-model");
  await page.fill("#infManifestSHA", "ABCDEF");
  await page.fill("#infKey", "sk-browser");
  await refreshed();
  await refreshed();
  await page.click("#saveMode");
  await until("the mode in config.json", () => stored().mode === "RESEARCH");
  await refreshed();
  if ((await value("infURL")) !== "  http://127.0.0.1:9/v1/chat/completions " || (await value("infModel")) !== "browser-model")
    throw new Error(`saving the mode lost the typed inference settings: ${await value("infURL")} / ${await value("infModel")}`);
  await page.click("#saveInference");
  await until("the inference settings in config.json", () => {
    const c = stored();
    return c.inference_backend_url === "http://127.0.0.1:9/v1/chat/completions" && c.inference_model === "browser-model" &&
      c.inference_model_manifest_sha256 === "abcdef" && c.inference_backend_api_key === "sk-browser" && c.mode === "RESEARCH";
  });
  await expectText("saveInferenceNote", "已保存");
  await until("the stored values in the fields", async () =>
    (await value("infURL")) === "http://127.0.0.1:9/v1/chat/completions" && (await value("infManifestSHA")) === "abcdef");
  if ((await value("infKey")) !== "") throw new Error("the key field kept the key after the save");
  // Saving again with the key field left empty keeps the stored key.
  await page.fill("#infAdapter", "adapter-1");
  await page.click("#saveInference");
  await until("the adapter in config.json", () => stored().inference_adapter_id === "adapter-1");
  if (stored().inference_backend_api_key !== "sk-browser") throw new Error("a save with an empty key field cleared the key");
  // A field the user has not touched follows a change made elsewhere.
  await fetch(`http://${address}/api/config`, { method: "PATCH", body: JSON.stringify({ compute_launcher: "/opt/elsewhere/launcher.py" }) });
  await until("the launcher changed elsewhere", async () => (await value("cmpLauncher")) === "/opt/elsewhere/launcher.py");

  // A refused save says why next to its button and keeps what the user typed.
  await page.fill("#cmpConcurrent", "9");
  await page.click("#saveCompute");
  await expectText("saveComputeNote", "compute_max_concurrent must be 1..8");
  await refreshed();
  if ((await value("cmpConcurrent")) !== "9") throw new Error(`the refused value was replaced by ${await value("cmpConcurrent")}`);
  await page.fill("#cmpConcurrent", "8");
  await page.click("#saveCompute");
  await expectText("saveComputeNote", "已保存");
  if (stored().compute_max_concurrent !== 8) throw new Error(`concurrency stored: ${stored().compute_max_concurrent}`);

  // Text selected in the status box stays selected across refreshes; long lines wrap.
  const selected = await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById("out"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return getSelection().toString();
  });
  await refreshed();
  await refreshed();
  if ((await page.evaluate(() => getSelection().toString())) !== selected) throw new Error("a refresh cleared the selection");
  await page.evaluate(() => getSelection().removeAllRanges());
  await until("the status box to update again", async () => (await text("out")) !== selected);

  // Every label in English and back; the choice outlives a reload, and an English-speaking
  // browser gets English from the start.
  const labels = () => page.evaluate(() => [...document.querySelectorAll("[data-i18n]:not(pre), [data-i18n-placeholder]")]
    .map((e) => e.dataset.i18nPlaceholder ? e.placeholder : e.textContent));
  const untranslated = () => page.evaluate(() => {
    const chinese = /[\u3000-\u9fff\uff00-\uffef]/;
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());)
      if (!node.parentElement.closest("pre, script, #lang") && chinese.test(node.data)) found.push(node.data.trim());
    for (const e of document.querySelectorAll("[placeholder]")) if (chinese.test(e.placeholder)) found.push(e.placeholder);
    return found;
  });
  const chineseLabels = await labels();
  const inEnglish = async () => {
    await page.selectOption("#lang", "en");
    const left = await untranslated();
    if (left.length) throw new Error(`left in Chinese: ${left.join(" | ")}`);
  };
  const inChinese = async () => {
    await page.selectOption("#lang", "zh");
    if (JSON.stringify(await labels()) !== JSON.stringify(chineseLabels)) throw new Error("the Chinese labels did not come back");
  };
  await inEnglish();
  await page.reload();
  await expectText("sumBadge", "Running");
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") throw new Error("the English page is not tagged en");
  await inChinese();
  const english = await browser.newPage({ locale: "en-US" });
  await english.goto(`http://${address}/`);
  if ((await english.locator("#saveMode").textContent()) !== "Save mode") throw new Error("an English browser got Chinese");
  await english.close();

  // The summary follows a project run that waits in DISCOVERING, a pause during it (the run goes
  // on), and the run's end.
  mkdirSync(artifactDir, { recursive: true });
  const screenshot = async (name) => page.screenshot({ path: join(artifactDir, `status_page_${name}.png`), fullPage: true });
  offered = { id: "browser-project", name: "Browser project", objective: "Watch the page follow a run", mode: "RESEARCH", status: "ACTIVE" };
  await page.click("#runOnce");
  await expectText("runOnceNote", "已開始");
  await expectText("sumProject", "browser-project", "DISCOVERING");
  await screenshot("zh_running");
  await inEnglish();
  await expectText("sumProject", "browser-project", "phase DISCOVERING");
  await screenshot("en_running");
  await inChinese();

  await page.click("#pause");
  await until("paused in the status", async () => JSON.parse(await text("out")).state.paused === true);
  await expectText("sumBadge", "已暫停");
  await expectText("sumState", "目前項目會運行至結束");
  if (!(await page.locator("#summary").getAttribute("class")).includes("paused")) throw new Error("the summary does not look paused");
  await screenshot("zh_paused");
  await inEnglish();
  await expectText("sumBadge", "Paused");
  await screenshot("en_paused");
  await inChinese();
  for (const res of held.splice(0)) json(res, 500, { error: "report store offline" });
  await expectText("sumLast", "browser-project", "DISCOVERING", "HTTP 500: report store offline");
  await expectText("sumProject", "無");
  await expectText("sumState", "已由操作員暫停；按「開始」恢復");

  // The bootstrap block follows a run started from the page, through the phases the script
  // prints, to its end; the agent is paused, and the run goes on regardless.
  const bootstrapPhase = async () => {
    const shown = await text("bootstrapState");
    return shown.startsWith("{") ? JSON.parse(shown) : {};
  };
  await page.click("#bootstrap");
  const phases = [];
  await until("the bootstrap to end", async () => {
    const b = await bootstrapPhase();
    if (b.phase && phases[phases.length - 1] !== b.phase) phases.push(b.phase);
    return b.running === false && ["SUBMITTED", "FAILED"].includes(b.phase);
  }, 30000);
  const ended = await bootstrapPhase();
  if (ended.phase !== "SUBMITTED") throw new Error(`bootstrap ended ${JSON.stringify(ended)}`);
  if (!ended.message.endsWith(" Current group status: FORMING.")) throw new Error(`bootstrap message: ${ended.message}`);
  if (ended.tensor_index_id !== "ti-browser" || ended.compute_group_id !== "cg-browser") throw new Error(`bootstrap ids: ${JSON.stringify(ended)}`);
  for (const p of ["BUILDING_INVENTORY", "BUILDING_TENSOR_INDEX", "SUBMITTED"])
    if (!phases.includes(p)) throw new Error(`the block never showed ${p}: ${phases.join(", ")}`);
  console.log(`bootstrap phases shown: ${phases.join(" -> ")}`);

  // With the companion gone, the block says in words that nothing answered at its address.
  const companionAddress = `127.0.0.1:${companionService.address().port}`;
  companionService.close();
  companionService.closeAllConnections();
  await page.click("#bootstrap");
  await until("the bootstrap to fail", async () => (await bootstrapPhase()).phase === "FAILED");
  await expectText("bootstrapWords", `沒有任何 Companion 應用程式在 ${companionAddress} 回應`);
  await page.selectOption("#lang", "en");
  await expectText("bootstrapWords", `No companion application answered at ${companionAddress}`);
  await page.selectOption("#lang", "zh");

  // With its home deleted the agent can save nothing, and the page says so.
  rmSync(home, { recursive: true, force: true });
  await page.click("#start");
  await expectText("sumLast", "無法寫入代理主目錄");
  await page.selectOption("#lang", "en");
  await expectText("sumLast", "the agent home cannot be written");
  await page.selectOption("#lang", "zh");

  await page.setViewportSize({ width: 600, height: 900 });
  const columns = await page.locator(".grid").first().evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
  if (columns !== 1) throw new Error(`a narrow window shows ${columns} columns`);
  const overflow = await page.locator("#out").evaluate((e) => e.scrollWidth - e.clientWidth);
  if (overflow > 0) throw new Error(`the status box is ${overflow} px wider than its window`);
  await page.setViewportSize({ width: 1200, height: 900 });

  await screenshot("zh_bootstrap");
  console.log("status page test passed");
} catch (error) {
  console.error(error.message);
  console.error(log);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  agent.kill("SIGTERM");
  companionService.close();
  controlPlane.close();
  rmSync(dir, { recursive: true, force: true });
}
