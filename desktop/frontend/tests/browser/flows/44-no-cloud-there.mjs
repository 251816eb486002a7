// A cloud address where nothing takes the connection: signing in there says
// that no cloud service answers at that address, in the page's language,
// not that the person should check their internet.
import { createServer } from "node:net";
import { expect, newPage, realBackEnd, settled, shot, test } from "../support.mjs";

const PASSWORD = "Harbor lantern 2026 quiet!";
const SECRET_KEY = "A3K9P-7QW2M-X8RTL-4VN6B-ZC5YH-J2DFG-9KLMP-Q7RST";
const TEXTS = {
  en: {
    said: (url) => `No cloud service answers at ${url}: nothing there takes the connection. Check the address with whoever runs your cloud service.`,
    internet: "Check your internet",
  },
  pt: {
    said: (url) => `Nenhum serviço de nuvem responde em ${url}: nada ali aceita a conexão. Confira o endereço com quem mantém o seu serviço de nuvem.`,
    internet: "Verifique sua internet",
  },
};

/** A loopback port nothing listens on: bound, then let go. */
async function closedPort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const url = `http://127.0.0.1:${await closedPort()}`;
  const base = await real.startHarness("no-cloud-there", ["--cloud-url", url]);

  for (const locale of ["en", "pt"]) {
    await test(`sign-in (${locale}): at an address where nothing takes the connection the page names it, and asks to check no internet`, async () => {
      const page = await real.withPlugins(await newPage({ locale, viewport: { width: 1274, height: 832 } }));
      await page.goto(`${base}/`);
      await page.getByTestId("auth-card-login").waitFor();
      await page.getByTestId("signin-email").fill("ana@example.com");
      await page.getByTestId("signin-password").fill(PASSWORD);
      await page.getByTestId("signin-secret-key").fill(SECRET_KEY);
      await page.getByTestId("signin-submit").click();
      const error = page.getByTestId("auth-error");
      await error.waitFor();
      await settled(page);
      const said = (await error.textContent()).trim();
      expect(said === TEXTS[locale].said(url), `the text: ${said}`);
      expect(!said.includes(TEXTS[locale].internet), "no internet to check");
      await shot(page, `no-cloud-there-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }
}
