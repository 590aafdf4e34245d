'use strict';
// The page's script. It reaches the host only through the bridge injected before it runs.
const { invoke, listen } = window.kiruBridge;

window.kiru = {
  captureScreenshot: () => invoke('capture_screenshot'),
  sendToAI: (payload) => invoke('send_to_ai', { payload }),
  openExternal: (url) => invoke('open_external', { url }),
  toggleWindow: () => invoke('toggle_window'),
  minimizeToTray: () => invoke('toggle_window'),
  quitApp: () => invoke('quit_app'),
  loadChats: () => invoke('load_chats'),
  saveChats: (chats) => invoke('save_chats', { chats }),
};

const ignore = () => {};
document.getElementById('minimizeBtn').addEventListener('click', () => window.kiru.minimizeToTray().catch(ignore));
document.getElementById('closeBtn').addEventListener('click', () => window.kiru.quitApp().catch(ignore));
document.getElementById('titleBar').addEventListener('dblclick', () => window.kiru.toggleWindow().catch(ignore));
listen('trigger-voice', ignore);
listen('trigger-screenshot', ignore);
