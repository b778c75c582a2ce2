// Runs the demo projects (heat sinks, then a field sensor enclosure) through the reference
// control plane and an agent, then opens the control plane's admin page in headless Chromium,
// sees the projects newest first, opens a report's payload and sees it stay open when the page
// renews itself, looks at the enclosure's picture, checks the page fits 1280 pixels without scrolling sideways and keeps
// screenshots of the page and the picture.
// Usage: node admin_page.mjs DEVPLANE_BINARY AGENT_BINARY DEMO_DIR ARTIFACT_DIR
// (DEMO_DIR holds demo-project.json, demo-spatial-project.json and demo-site/, as scripts/run.sh
// uses them)
import { execFileSync, spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, launchChromium, until } from "./browser_support.mjs";

const [devplaneBinary, agentBinary, demoDir, artifactDir] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tessary-admin-"));
const db = join(dir, "devplane.db");
const projectFiles = ["demo-project.json", "demo-spatial-project.json"];

// The demo site with its own address written into its pages.
function writeSite(site) {
  const target = join(dir, "site");
  cpSync(join(demoDir, "demo-site"), target, { recursive: true });
  const substitute = (path) => {
    for (const name of readdirSync(path)) {
      const file = join(path, name);
      if (statSync(file).isDirectory()) substitute(file);
      else writeFileSync(file, readFileSync(file, "utf8").replaceAll("@SITE@", site));
    }
  };
  substitute(target);
  for (const project of projectFiles)
    writeFileSync(join(dir, project), readFileSync(join(demoDir, project), "utf8").replaceAll("@SITE@", site));
  return target;
}

const planeAddress = `127.0.0.1:${await freePort()}`;
const site = `http://${planeAddress}/site`;
const siteDir = writeSite(site);
const devplane = (...args) => execFileSync(devplaneBinary, [...args, "--db", db], { encoding: "utf8" });
devplane("enroll", "--companion-home", join(dir, "companion"), "--node-id", "admin-demo-node", "--display-name", "Demo",
  "--server-url", `http://${planeAddress}`);
for (const project of projectFiles) devplane("add-project", join(dir, project));
writeFileSync(join(dir, "task.json"), JSON.stringify({ id: "inference-demo", request: { messages: [{ role: "user", content: "hi" }] } }));
devplane("add-inference-task", join(dir, "task.json"));

let log = "";
const keep = (child) => child.stderr.on("data", (chunk) => { log += chunk; });
const plane = spawn(devplaneBinary, ["serve", "--listen", planeAddress, "--db", db, "--site", siteDir], { stdio: ["ignore", "ignore", "pipe"] });
keep(plane);
const searchEndpoints = Object.fromEntries(["BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX", "DOI"]
  .map((s) => [`ZELK_TESSARY_ENDPOINT_${s}`, `${site}/search/${s.toLowerCase()}`]));
const agentAddress = `127.0.0.1:${await freePort()}`;
const agent = spawn(agentBinary, [], {
  env: {
    ...process.env, ...searchEndpoints, ZELK_TESSARY_HOME: join(dir, "home"), ZELK_COMPANION_HOME: join(dir, "companion"),
    ZELK_TESSARY_LISTEN: agentAddress,
    ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES: "http://127.0.0.1:9/v1/chat/completions",
  },
  stdio: ["ignore", "ignore", "pipe"],
});
keep(agent);

let browser;
try {
  const work = async () => (await (await fetch(`http://${planeAddress}/admin/api/work`)).json());
  const completed = async (n) => {
    try { return (await work()).projects.filter((p) => p.status === "COMPLETED").length >= n; } catch { return false; }
  };
  await until("the first demo project to complete", () => completed(1), 60000);
  // The second project without waiting for the next poll: a manual cycle.
  const manual = await fetch(`http://${agentAddress}/api/run-once`, { method: "POST" });
  if (manual.status !== 202) throw new Error(`run-once: ${manual.status}`);
  await until("the spatial demo project to complete", () => completed(2), 60000);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(`http://${planeAddress}/`);
  const phases = await page.locator("section.project ol.timeline li .phase").allTextContents();
  if (!phases.includes("DISCOVERING") || phases.at(-1) !== "COMPLETED") throw new Error(`timeline phases: ${phases.join(", ")}`);
  // Projects newest first: the enclosure, queued second, heads the list.
  const headings = await page.locator("section.project h3").allTextContents();
  if (headings.length !== 2 || !headings[0].startsWith("Demo: field sensor enclosure (project ")
      || !headings[1].includes("COMPLETED") || !headings[1].startsWith("Demo: small-scale heat sinks (project "))
    throw new Error(`project headings: ${headings.join(" | ")}`);
  const counts = await page.locator("section.project").nth(1).locator("table td").allTextContents();
  if (Number(counts[0]) < 1 || Number(counts[1]) < 1) throw new Error(`candidates and evidence: ${counts.join(" ")}`);

  const payload = page.locator("h4:text-is(\"EVIDENCE\") + table details").first();
  const pre = payload.locator("pre");
  if (await pre.isVisible()) throw new Error("a payload is open before it is asked for");
  await payload.locator("summary").click();
  if (!(await pre.isVisible()) || !(await pre.textContent()).includes('\n  "')) throw new Error("the payload does not open indented");
  const key = await payload.getAttribute("data-key");
  const asOf = async () => page.locator("body > p").first().textContent();
  const before = await asOf();
  await until("the page to renew itself", async () => (await asOf()) !== before, 20000);
  const stillOpen = await page.evaluate((k) => document.querySelector(`details[data-key="${k}"]`)?.open, key);
  if (!stillOpen) throw new Error(`the payload ${key} closed when the page renewed itself`);

  // The enclosure, drawn from the mesh OpenSCAD made.
  const design = page.locator("td.design").first();
  const picture = await design.textContent();
  if (!picture.includes("MESH_VALIDATED")) throw new Error(`design: ${picture}`);
  const label = await design.locator("svg").getAttribute("aria-label");
  const drawn = await design.locator("svg polygon").count();
  if (!/^mesh of \d+ triangles$/.test(label) || drawn < 100) throw new Error(`design picture: ${label}, ${drawn} polygons`);
  const box = await design.locator("svg").boundingBox();
  if (!box || box.width < 300 || box.height < 200) throw new Error(`design picture size: ${JSON.stringify(box)}`);

  mkdirSync(artifactDir, { recursive: true });
  await design.screenshot({ path: join(artifactDir, "admin_page_design.png") });
  await page.setViewportSize({ width: 1280, height: 900 });
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  if (widths[0] > widths[1]) throw new Error(`the page scrolls sideways at 1280 px: ${widths[0]} > ${widths[1]}`);
  await page.screenshot({ path: join(artifactDir, "admin_page.png"), fullPage: true });
  await page.locator("section.project").first().screenshot({ path: join(artifactDir, "admin_page_project.png") });
  console.log(`admin page test passed: ${phases.length} timeline entries`);
} catch (error) {
  console.error(error.message);
  console.error(log);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  agent.kill("SIGTERM");
  plane.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
