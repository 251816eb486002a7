// The screenshot checks themselves: axe-core fails a screen with a fault,
// again on a second shot of that same screen, and on a checked screen that
// has changed since, so a screen's answer kept for a repeat hides nothing.
import { expect, newPage, shot, test } from "../support.mjs";

const CLEAN = `<!doctype html><html lang="en"><head><title>Checks</title></head>
  <body><main><h1>Checks</h1><p>A plain screen.</p></main></body></html>`;

async function axeFailure(page, name) {
  try {
    await shot(page, name);
  } catch (error) {
    return String(error.message);
  }
  return null;
}

export default async function () {
  await test("checks: axe-core fails a screen with a fault on every shot of it, and a clean one that changed", async () => {
    const page = await newPage({ viewport: { width: 640, height: 400 } });
    await page.setContent(CLEAN);
    await shot(page, "checks-clean");
    await shot(page, "checks-clean");
    // The same document with an image that has no text alternative.
    await page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
      image.width = 40;
      image.height = 40;
      document.querySelector("main").append(image);
    });
    for (const round of [1, 2]) {
      const failure = await axeFailure(page, "checks-image-without-alt");
      expect(failure?.includes("image-alt"), `round ${round}: the image without alt passed: ${failure}`);
    }
    // Back to the clean screen: its kept answer stands.
    await page.evaluate(() => document.querySelector("main img").remove());
    await shot(page, "checks-clean");
    // A change that leaves the pixels alone still counts: a button with no name.
    await page.evaluate(() => {
      const button = document.createElement("button");
      button.style.cssText = "position:absolute;left:0;top:0;width:1px;height:1px;opacity:0.01;border:0;padding:0";
      document.querySelector("main").append(button);
    });
    const failure = await axeFailure(page, "checks-nameless-button");
    expect(failure?.includes("button-name"), `the nameless button passed: ${failure}`);
    await page.context().close();
  });
}
