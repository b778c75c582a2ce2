// Opens the status page of a running agent in headless Chromium and uses it as a person would.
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

// The compute bootstrap's outside parties: the companion's bootstrap service says this is a
// Full-Weight node, the control plane takes the Tensor Index (and refuses everything else), and
// powershell.exe is a shell that runs the ignition script, which prints its phases slowly.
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
const controlPlane = await serve((req, res) => {
  req.resume();
  if (req.url === "/api/v1/compute/bootstrap/tensor-index")
    return json(res, 200, { ok: true, tensor_index: { id: "ti-browser" }, compute_group: { id: "cg-browser", status: "FORMING" } });
  json(res, 503, { error: "not here" });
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
writeFileSync(join(home, "config.json"), JSON.stringify({ format: "ZELK_TESSARY_CONFIG_V7", enabled: true, compute_bootstrap_auto: false }));

const port = await freePort();
const address = `127.0.0.1:${port}`;
let log = "";
const agent = spawn(agentBinary, [], {
  env: {
    ...process.env, ZELK_TESSARY_HOME: home, ZELK_COMPANION_HOME: companion, ZELK_TESSARY_LISTEN: address,
    ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES: "http://127.0.0.1:9/v1/chat/completions",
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
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(`http://${address}/`);
  const text = (id) => page.locator(`#${id}`).textContent();

  await until("the status document", async () => (await text("out")).includes('"ok": true'));
  const loadMs = await page.evaluate(() => performance.getEntriesByType("navigation")[0].duration);
  console.log(`page load: ${loadMs.toFixed(1)} ms`);
  const status = JSON.parse(await text("out"));
  if (status.node_id !== "browser-node") throw new Error(`unexpected node ${status.node_id}`);
  const bootstrap = JSON.parse(await text("bootstrapState"));
  if (bootstrap.phase !== "IDLE" || bootstrap.running !== false) throw new Error(`bootstrap block: ${await text("bootstrapState")}`);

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

  await page.click("#pause");
  await until("paused in the status", async () => JSON.parse(await text("out")).state.paused === true);

  await page.selectOption("#mode", "RESEARCH");
  await page.click("#saveMode");
  await until("the mode in config.json", () => JSON.parse(readFileSync(join(home, "config.json"), "utf8")).mode === "RESEARCH");
  await until("the mode after a refresh", async () => JSON.parse(await text("out")).config.mode === "RESEARCH");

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

  await page.setViewportSize({ width: 600, height: 900 });
  const columns = await page.locator(".grid").first().evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
  if (columns !== 1) throw new Error(`a narrow window shows ${columns} columns`);
  await page.setViewportSize({ width: 1200, height: 900 });

  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: join(artifactDir, "status_page.png"), fullPage: true });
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
