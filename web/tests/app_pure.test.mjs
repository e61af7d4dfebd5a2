// The popover script's document-free parts (the word diff and the delivered text) under Node: the
// script is loaded whole into a bare context with no document, which also proves it starts nothing
// there.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));

function loadApp() {
  const context = vm.createContext({});
  vm.runInContext(readFileSync(path.join(here, "..", "app.js"), "utf8"), context, { filename: "app.js" });
  return context;
}

const app = loadApp();

// A diff as one compact line: "=w", "-w", "+w" joined by blanks.
const show = (tokens) => tokens.map((x) => x.t + x.w).join(" ");

test("wordDiff: a table of word changes", () => {
  const rows = [
    ["one word replaced: deletion first", "the cat sat", "the dog sat", "=the -cat +dog =sat"],
    ["white space and line breaks only", "a  b\n\tc\r\n", " a b c", "=a =b =c"],
    ["the script's white-space class", "a\u00a0b\u2003c\u3000d\ufeffe", "a b c d e", "=a =b =c =d =e"],
    ["zero-width space is not white space", "a\u200bb", "a b", "-a\u200bb +a +b"],
    ["punctuation belongs to its word", "hello, world", "hello world", "-hello, +hello =world"],
    ["letter case matters", "Hello world", "hello world", "-Hello +hello =world"],
    ["everything inserted", "", "new words", "+new +words"],
    ["everything deleted", "old words", "", "-old -words"],
    ["insertion in the middle", "a c", "a b c", "=a +b =c"],
    ["deletions before insertions on ties", "a b", "c d", "-a -b +c +d"],
    ["a moved word", "x a b", "a b x", "-x =a =b +x"],
  ];
  for (const [name, a, b, expected] of rows) assert.equal(show(app.wordDiff(a, b)), expected, name);
});

test("wordDiff: the longest common run survives at full size", () => {
  // 800 shared words (the most the offered view can hold) still count correctly in 16-bit cells.
  const a = Array.from({ length: 800 }, (_, i) => "w" + i).join(" ");
  const tokens = app.wordDiff(a, a);
  assert.equal(tokens.length, 800);
  assert.ok(tokens.every((x) => x.t === "="));
});

test("diffOffered: combined word count cap and blank input", () => {
  const words = (n) => Array.from({ length: n }, (_, i) => "w" + i).join(" ");
  const rows = [
    ["800 + 800 words", words(800), words(800), true],
    ["800 + 801 words", words(800), words(801), false],
    ["blank input", " \n\t", "text", false],
    ["empty result", "text", "", true],
  ];
  for (const [name, a, b, expected] of rows) assert.equal(app.diffOffered(a, b), expected, name);
});

test("payload: what Copy and Replace deliver", () => {
  const rows = [
    ["one bash block gives the command", "```bash\nls -la\n```", "ls -la"],
    ["surrounding blanks are ignored", "\n  ```\necho hi\n```  \n", "echo hi"],
    ["tildes and a long fence", "~~~~py\nprint(1)\n\nprint(2)\n~~~~", "print(1)\n\nprint(2)"],
    ["the closing line feed is optional", "```\nx```", "x"],
    ["an empty block", "```\n```", ""],
    ["text before the block", "Run:\n```bash\nls\n```", "Run:\n```bash\nls\n```"],
    ["text after the block", "```bash\nls\n```\ndone", "```bash\nls\n```\ndone"],
    ["two blocks", "```\na\n```\n\n```\nb\n```", "```\na\n```\n\n```\nb\n```"],
    ["an indented fence inside the body", "```\na\n  ```js\nb\n```", "```\na\n  ```js\nb\n```"],
    ["opening fence longer than closing", "````\nx\n```", "````\nx\n```"],
    ["closing fence longer than opening", "```\nx\n````", "```\nx\n````"],
    ["closing fence of the other character", "```\nx\n~~~", "```\nx\n~~~"],
    ["info word after a blank", "``` bash\nls\n```", "``` bash\nls\n```"],
    ["two backticks are no fence", "``\nx\n``", "``\nx\n``"],
    ["plain text untrimmed", "  hello  ", "  hello  "],
    ["a table stays markdown", "| a |\n|---|\n| 1 |", "| a |\n|---|\n| 1 |"],
  ];
  for (const [name, input, expected] of rows) assert.equal(app.payload(input), expected, name);
});

test("isRtl: right-to-left letters must outnumber Latin ones", () => {
  const rows = [
    ["Arabic", "مرحبا بالعالم", true],
    ["Hebrew with one Latin word", "שלום עולם OK", true],
    ["more Latin than Hebrew", "hello שלום", false],
    ["equal counts", "ab של", false],
    ["digits and punctuation only", "123 !?", false],
    ["Latin-1 letters count as Latin", "ééé של", false],
  ];
  for (const [name, text, expected] of rows) assert.equal(app.isRtl(text), expected, name);
});

// Keys of the published shapes (made up here, joined from pieces so no scanner takes this file for a
// leak) hold the upload; ordinary prose, hashes, identifiers and near misses do not.
test("looksLikeSecret: common key formats are held, prose is not", () => {
  const a = (n, chars = "aB3xK9mQ") => Array.from({ length: n }, (_, i) => chars[(i * 5 + 3) % chars.length]).join("");
  const held = [
    ["PEM private key", "key:\n-----BEGIN " + "RSA PRIVATE KEY-----\nMIIE"],
    ["PEM private key without a kind", "-----BEGIN " + "PRIVATE KEY-----"],
    ["OpenPGP secret key", "-----BEGIN PGP " + "PRIVATE KEY BLOCK-----\n\nlQOYBF"],
    ["cloud access key id", "id AKIA" + "IOSFODNN7EXAMPLE here"],
    ["temporary cloud key id", "AWS_ACCESS_KEY_ID=ASIA" + "Y34FZKBOKMUTVV7A"],
    ["chat bot token", "xoxb-" + "2401234567890-2412345678901-" + a(24)],
    ["chat user token", "token: xoxp-" + "1234567890-1234567890-1234567890-" + a(32, "0123456789abcdef")],
    ["chat app and refresh tokens", "xoxa-2-" + "1234567890-" + a(16) + " xoxr-" + "1-" + a(20)],
    ["chat session token", "xoxs-" + "9876543210-" + a(20)],
    ["chat legacy workspace token", "xoxo-" + "1234-5678-" + a(12)],
    ["chat webhook", "POST https://hooks.slack.com/" + "services/T00000000/B00000000/" + a(24)],
    ["chat workflow webhook", "https://hooks.slack.com/" + "triggers/T0123/456/" + a(32, "0123456789abcdef")],
    ["community chat webhook", "https://discord.com/api/" + "webhooks/123456789012345678/" + a(68)],
    ["community chat webhook, old host", "https://canary.discordapp.com/api/" + "webhooks/1/" + a(30)],
    ["office chat webhook", "https://contoso.webhook.office.com/" + "webhookb2/" + "1f0e2d3c-aaaa-bbbb-cccc-0123456789ab@9e8d/IncomingWebhook/" + a(32)],
    ["web token", "Bearer eyJ" + "hbGciOiJIUzI1NiJ9.eyJ" + "zdWIiOiIxMjM0NTY3ODkwIn0.sig"],
    ["forge personal token", "ghp_" + a(36)],
    ["forge OAuth token", "gho_" + a(36)],
    ["forge user-to-server token", "ghu_" + a(36)],
    ["forge server-to-server token", "ghs_" + a(36)],
    ["forge refresh token", "ghr_" + a(76)],
    ["forge fine-grained token", "GITHUB_TOKEN=github_pat_" + "11ABCDEFG0" + a(12) + "_" + a(59)],
    ["other forge personal token", "glpat-" + a(20, "xY7_-kP2")],
    ["package registry token", "//registry.npmjs.org/:_authToken=npm_" + a(36)],
    ["payment secret key, live", "sk_live_" + a(24)],
    ["payment secret key, test", "STRIPE=sk_test_" + a(24)],
    ["payment restricted key, live", "rk_live_" + a(24)],
    ["payment restricted key, test", "rk_test_" + a(99)],
    ["browser API key", 'key: "AIza' + "SyD-" + a(31) + '"'],
    ["model provider key", "OPENAI=sk-" + "proj-" + a(40, "aZ_-09xQ")],
    ["terminal client key file", "PuTTY-User-Key-" + "File-3: ssh-ed25519\nEncryption: none\nComment: test"],
    ["file-encryption secret key", "# public key: age1...\nAGE-SECRET-" + "KEY-1" + a(58, "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L")],
    ["database address with a password", "DATABASE_URL=postgres://app:" + a(12) + "@db.internal:5432/app"],
    ["broker address with a password", "amqp://guest:" + "guest@localhost/"],
    ["password assignment", "export DB_PASSWORD=" + a(10)],
    ["bare password assignment, quoted", 'PASSWORD = "' + a(8) + '"'],
    ["secret assignment", "CLIENT_SECRET=" + a(16)],
    ["token assignment", "bot_token=" + a(8)],
    ["API key assignment", "MAPS_API_KEY='" + a(20) + "'"],
    ["chat app-level token", "xapp-" + "1-A0123BCDEF-1234567890123-" + a(40, "0123456789abcdef")],
    ["chat refresh token", "refresh: xoxe-" + "1-" + a(60)],
    ["payment webhook secret", "whsec_" + a(32)],
    ["identity service client secret", '"client_secret":"GOCSPX-' + a(28, "aB3_-xK9") + '"'],
    ["package index token", "password = pypi-" + "AgEIcHlwaS5vcmc" + a(60)],
    ["model hub token", "hf_" + a(34)],
    ["mail delivery key", "SG." + a(22, "aB3_-x") + "." + a(43, "K9-mQ_")],
    ["telephony API key", "SK" + a(32, "0123456789abcdef")],
    ["messenger bot token", "123456789:" + "AA" + a(33, "aB3_-xK9")],
    ["hosting tokens", "dop_v1_" + a(64, "0123456789abcdef") + " doo_v1_" + a(64, "0123456789abcdef")],
    ["shop tokens", "shpat_" + a(32, "0123456789abcdef") + " shpss_" + a(32, "0123456789abcdef") +
      " shpca_" + a(32, "0123456789abcdef")],
    ["storage connection string", "DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=" + a(86, "aB3+/xK9") + "==;" +
      "EndpointSuffix=core.windows.net"],
    ["cloud secret access key", "[default]\naws_secret_access_key = " + a(40, "aB3+/xK9mQ") + "\n"],
  ];
  const prose = [
    ["hex hashes in a sentence", "Fixed in commit 3f786850e387550fdab836ed7e6dc881de23001b; the tarball's SHA-256 is " +
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08."],
    ["UUIDs", "Device 123e4567-e89b-12d3-a456-426614174000 and request f47ac10b-58cc-4372-a567-0e02b2c3d479 failed."],
    ["hugs and kisses", "See you soon, xoxo-hugs-and-kisses-from-all-of-us"],
    ["words near the prefixes", "A task-based approach: ask_live_questions, risk_test_plan, disk_live_view, desk-ops."],
    ["registry settings", "npm_config_registry=https://registry.npmjs.org/ npm_package_version=1.2.3"],
    ["a region name", "ASIA PACIFIC sales grew; ASIAN MARKETS 2024"],
    ["a key id glued to a letter", "XAKIA" + "IOSFODNN7EXAMPLE"],
    ["a short provider prefix", "We use sk-learn and sk-12345."],
    ["public key and certificate blocks", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n-----BEGIN CERTIFICATE-----"],
    ["webhook hosts without a secret", "Docs: https://hooks.slack.com/ and https://discord.com/api/webhooks"],
    ["a short forge prefix", "ghp_ is the prefix; gh_pages and github_pat_ are names."],
    ["addresses without a password", "ssh://git@example.org/repo.git, https://user@example.org/ and http://example.org:8080/a@b"],
    ["short or referenced values", "DB_PASSWORD=hunter2 API_TOKEN=$API_TOKEN PASSWORD= , TOKEN_TTL=3600 seconds"],
    ["words about passwords", "Set PASSWORD_MIN_LENGTH in the docs; the password = the one you chose."],
    ["prefixes alone", "The hf_ and whsec_ prefixes, SG.com, dop_v1_ and shpat_ are named in the docs."],
    ["times and ratios", "Meet at 10:30, ratio 16:9, build 20240101:" + "short"],
    ["a secret key name without a key", "aws_secret_access_key is read from the environment"],
    ["base64 in prose", "The logo is iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="],
  ];
  for (const [name, text] of held) assert.equal(app.looksLikeSecret(text), true, "held: " + name);
  for (const [name, text] of prose) assert.equal(app.looksLikeSecret(text), false, "not held: " + name);
});
