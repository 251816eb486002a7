// Called by the test through the service worker.
const HOST = "com.pemberdax.bridge";

// One message, one host process.
self.sendOne = (message) => chrome.runtime.sendNativeMessage(HOST, message);

// Several messages on one port; resolves with the replies in arrival order
// once `expected` came, after disconnecting, or when the host went away.
self.session = (messages, expected) =>
  new Promise((resolve) => {
    const port = chrome.runtime.connectNative(HOST);
    const replies = [];
    port.onMessage.addListener((m) => {
      replies.push(m);
      if (replies.length === expected) {
        port.disconnect();
        resolve({ replies });
      }
    });
    port.onDisconnect.addListener(() => {
      resolve({ replies, disconnected: chrome.runtime.lastError ? chrome.runtime.lastError.message : "" });
    });
    for (const m of messages) port.postMessage(m);
  });
