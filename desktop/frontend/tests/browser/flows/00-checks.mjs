// The screenshot checks themselves: axe-core passes a plain screen and fails
// one with a fault, whether it shows in the pixels or only in the document.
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
  await test("checks: axe-core passes a plain screen and fails an image without text and a nameless button", async () => {
    const page = await newPage({ viewport: { width: 640, height: 400 } });
    await page.setContent(CLEAN);
    await shot(page, "checks-clean");
    await page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
      image.width = 40;
      image.height = 40;
      document.querySelector("main").append(image);
    });
    const image = await axeFailure(page, "checks-image-without-alt");
    expect(image?.includes("image-alt"), `the image without alt passed: ${image}`);
    await page.evaluate(() => {
      document.querySelector("main img").remove();
      // A control no one sees but a screen reader still finds.
      const button = document.createElement("button");
      button.style.cssText = "position:absolute;left:0;top:0;width:1px;height:1px;opacity:0.01;border:0;padding:0";
      document.querySelector("main").append(button);
    });
    const button = await axeFailure(page, "checks-nameless-button");
    expect(button?.includes("button-name"), `the nameless button passed: ${button}`);
    await page.context().close();
  });
}
