// The desktop's local page: start-up router, opening splash, hub, settings and update dialogs,
// and the classic emergency chat. Plain DOM; the desktop is reached only through the
// framework's page API (window.vantrel.invoke and window.vantrel.Channel).

const THEME_KEY = "vantrel-shell-theme";
const UPDATE_CHECK_INTERVAL_MS = 21600000; // six hours
const UNAUTHORIZED = "UNAUTHORIZED";

const state = {
  settings: null,
  user: null,
  conversations: [],
  currentConversation: null,
  streaming: false,
  installing: false,
  lastOfferedVersion: null,
};

const app = document.getElementById("app");

// The start-up benchmark's timeline; the recorder exists only when the benchmark asks for it.
function startupMark(name, afterPaint) {
  window.__VANTREL_STARTUP_MARK__?.(name, afterPaint);
}
startupMark("module script");

// ---- helpers ---------------------------------------------------------------------------

function invoke(name, args) {
  return window.vantrel.invoke(name, args || {});
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && error.message) return error.message;
  return "操作失败";
}

// Builds an element: el("button", { class: "primary", text: "保存", onclick: fn }, children...)
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== "string") node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}

function showView(...nodes) {
  app.replaceChildren(...nodes);
}

function prefersDark() {
  return window.matchMedia("(prefers-color-scheme: dark)").matches;
}

function applyTheme(name) {
  const theme = name === "dark" || name === "system" || name === "default" ? name : "system";
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch (_) {
    // The theme still applies for this page; it just is not remembered.
  }
  const dark = theme === "dark" || (theme === "system" && prefersDark());
  const root = document.documentElement;
  root.setAttribute("data-theme", dark ? "dark" : "default");
  if (dark) root.setAttribute("data-dark", "1");
  else root.removeAttribute("data-dark");
}

async function reloadSettings() {
  state.settings = await invoke("get_settings");
  return state.settings;
}

// The settings the boot script asked for, or, without them, a fresh read.
function bootSettings() {
  const early = window.__VANTREL_BOOT_SETTINGS__;
  delete window.__VANTREL_BOOT_SETTINGS__;
  return early || invoke("get_settings");
}

function readQuery() {
  try {
    return new URLSearchParams(window.location.search);
  } catch (_) {
    return new URLSearchParams();
  }
}

function scrollToEnd(node) {
  node.scrollTop = node.scrollHeight;
}

// A modal dialog that is removed from the document when it closes. `onCancel` decides what
// Escape does: return false to refuse it.
function openDialog(id, content, onCancel) {
  const dialog = el("dialog", { id }, content);
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    if (!onCancel || onCancel() !== false) dialog.close();
  });
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

// ---- opening splash and hub -------------------------------------------------------------

function showSplash() {
  showView(
    el("div", { class: "splash" },
      el("div", { class: "orb", "aria-hidden": "true" }),
      el("h1", { text: "Vantrel" }),
      el("div", { class: "muted", text: "正在打开完整应用…" }),
      el("div", { class: "skeleton", "aria-hidden": "true" }, el("i"), el("i"), el("i")),
      el("div", { class: "muted", text: state.settings?.web_app_url ?? "" }),
      el("button", { type: "button", text: "改用桌面壳", onclick: () => showHub() })));
}

async function openWebApp() {
  showSplash();
  try {
    await invoke("open_web_app");
  } catch (error) {
    showHub(errorText(error));
  }
}

function showHub(error) {
  const s = state.settings || {};
  const select = el("select", {
    onchange: async () => {
      try {
        await invoke("set_startup_mode", { mode: select.value });
        await reloadSettings();
      } catch (e) {
        showHub(errorText(e));
      }
    },
  });
  for (const [value, label] of [
    ["web", "完整应用（推荐）"],
    ["hub", "桌面壳枢纽"],
    ["classic", "经典对话（应急）"],
  ]) {
    select.append(el("option", { value, text: label, selected: value === s.startup_mode }));
  }

  showView(
    el("div", { class: "hub" },
      el("h1", { text: "Vantrel" }),
      el("p", { class: "lead", text: "桌面工作台：默认进入与网页端同一套完整应用。本页仅用于服务器与更新设置。" }),
      el("div", { class: "server" },
        el("span", {}, "服务器：", el("span", { class: "muted", text: s.server_url ?? "" })),
        el("button", { type: "button", text: "设置", onclick: () => openSettings(() => showHub()) })),
      error ? el("div", { class: "err", text: error }) : null,
      el("div", { class: "cards" },
        el("div", { class: "card" },
          el("h2", { text: "完整应用" }),
          el("div", { text: "案件、检索、撰写、知识库、技能等与网页端一致。登录态经钥匙串桥接，装完通常只需登录一次。" }),
          el("div", { class: "muted", text: s.web_app_url ?? "" }),
          el("div", {},
            el("button", { type: "button", class: "primary", text: "打开完整应用", onclick: openWebApp }))),
        el("div", { class: "card emergency" },
          el("h2", { text: "经典对话（应急）" }),
          el("div", { text: "精简原生对话，功能少于完整应用。正式使用请走完整应用；无网调试时再用此入口。" }),
          el("div", {},
            el("button", { type: "button", text: "进入应急对话", onclick: openClassic })))),
      el("div", { class: "mode" }, el("label", { text: "启动时默认" }), select),
      el("div", {
        class: "muted",
        text: `版本 ${s.version ?? ""} · ${s.deploy_mode ?? ""} · Overlay 标题栏 · 菜单「检查更新」不打断会话`,
      })));
}

// ---- settings dialog --------------------------------------------------------------------

function updateStatusText(s) {
  return s.auto_update ? `已启用：${s.update_endpoint ?? ""}` : `未启用：${s.update_reason ?? ""}`;
}

function openSettings(afterSave) {
  const s = state.settings || {};
  const serverInput = el("input", { type: "text", value: s.server_url ?? "" });
  const warn = el("div", { class: "warn" });
  const pathInput = el("input", { type: "text", value: s.web_entry_path || "/home", placeholder: "/home" });
  const themeSelect = el("select");
  const currentTheme = s.shell_theme || "system";
  for (const [value, label] of [
    ["system", "跟随系统"],
    ["default", "浅色 · 海蓝"],
    ["dark", "深色 · 暗夜"],
  ]) {
    themeSelect.append(el("option", { value, text: label, selected: value === currentTheme }));
  }
  const updStatus = el("div", { class: "muted", text: updateStatusText(s) });
  const enabledBox = el("input", { type: "checkbox", checked: s.update_user_enabled !== false });
  const overrideInput = el("textarea", {
    class: "address",
    rows: 1,
    text: s.update_override_url ?? "",
    placeholder: s.update_default_url
      ? `留空使用构建默认：${s.update_default_url}`
      : "更新清单地址（https，私有化可指向自有镜像）",
  });
  const checkResult = el("div", { class: "muted" });
  const checkButton = el("button", { type: "button", text: "检查更新" });
  const errLine = el("div", { class: "err" });
  const saveButton = el("button", { type: "submit", class: "primary", text: "保存" });
  const cancelButton = el("button", { type: "button", text: "取消" });

  const refreshWarning = () => {
    const plain = serverInput.value.trim().toLowerCase().startsWith("http://");
    warn.textContent = plain ? "⚠ 明文 http：令牌与内容会明文传输，仅建议在可信内网使用。" : "";
  };
  serverInput.addEventListener("input", refreshWarning);
  refreshWarning();

  const form = el("form", { method: "dialog" },
    el("h2", { text: "设置" }),
    el("label", {},
      `服务器地址（SaaS 默认 ${s.default_server_url ?? ""}；私有化请填内网 Web 入口，与浏览器访问同一地址）`,
      serverInput),
    warn,
    el("label", {}, "完整应用入口路径", pathInput),
    el("label", {}, "壳主题（开屏 / 枢纽）", themeSelect),
    el("div", { class: "upd" },
      el("strong", { text: "自动更新" }),
      updStatus,
      el("label", { class: "check" }, enabledBox, "启用自动更新（启动及每 6 小时检查）"),
      overrideInput,
      el("div", {}, checkButton),
      checkResult),
    errLine,
    el("div", { class: "muted", text: `版本 ${s.version ?? ""} · 部署模式 ${s.deploy_mode ?? ""}` }),
    el("div", { class: "actions" }, cancelButton, saveButton));

  const dialog = openDialog("settings-dlg", form);
  cancelButton.addEventListener("click", () => dialog.close());
  keepOneLine(overrideInput, form);

  // The fields of the save step that failed: the error goes once one of them is edited.
  let failedFields = [];
  form.addEventListener("input", (event) => {
    if (!failedFields.includes(event.target)) return;
    errLine.textContent = "";
    failedFields = [];
  });
  const saveStep = (fields, command, args) => invoke(command, args).catch((error) => {
    failedFields = fields;
    throw error;
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    errLine.textContent = "";
    failedFields = [];
    const serverBefore = state.settings?.server_url;
    try {
      // Each command saves the settings file itself: a later failure leaves the earlier
      // steps in force, which is why the order matters.
      await saveStep([serverInput], "set_server_url", { url: serverInput.value });
      await saveStep([pathInput], "set_web_entry_path", { path: pathInput.value });
      await saveStep([themeSelect], "set_shell_theme", { theme: themeSelect.value });
      await saveStep([overrideInput, enabledBox], "set_update_config",
        { url: overrideInput.value, enabled: enabledBox.checked });
      await reloadSettings();
      applyTheme(state.settings.shell_theme || "system");
      dialog.close();
    } catch (error) {
      errLine.textContent = errorText(error);
      // The address may have changed before the failure (a failed save keeps it in memory).
      try {
        await reloadSettings();
      } catch (_) {
        return;
      }
      if (state.settings?.server_url === serverBefore) return;
    }
    // Another server is another sign-in: the user and their chat end here.
    if (state.settings?.server_url !== serverBefore) signOutLocally();
    afterSave();
  });

  checkButton.addEventListener("click", async () => {
    checkResult.textContent = "";
    try {
      await invoke("set_update_config", { url: overrideInput.value, enabled: enabledBox.checked });
      updStatus.textContent = updateStatusText(await reloadSettings());
      const result = await checkForUpdate(true);
      if (!result) return;
      if (result.status === "none") checkResult.textContent = "已是最新版本";
      else if (result.status === "disabled") checkResult.textContent = result.reason ?? "未启用";
      else if (result.status === "available" && dialog.isConnected) dialog.close();
    } catch (error) {
      checkResult.textContent = errorText(error);
    }
  });

  serverInput.focus();
}

// An address field that wraps instead of scrolling sideways, so that a long address, or a
// placeholder that names one, shows whole. It stays one line of text: Enter saves the form as in
// a text input, and line breaks are dropped.
function keepOneLine(field, form) {
  const fit = () => {
    const typed = field.value;
    if (!typed) field.value = field.placeholder; // an empty field is as high as its placeholder
    field.style.height = "auto";
    field.style.height = `${field.scrollHeight + field.offsetHeight - field.clientHeight}px`;
    if (!typed) field.value = "";
  };
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  field.addEventListener("input", () => {
    if (/[\r\n]/.test(field.value)) field.value = field.value.replace(/[\r\n]+/g, "");
    fit();
  });
  fit();
}

// ---- update checks and dialog -----------------------------------------------------------

// Gives the check's result, or nothing while an install is running. A silent check swallows
// its failure; an interactive one passes it on.
async function checkForUpdate(interactive) {
  if (state.installing) return undefined;
  let result;
  try {
    result = await invoke("check_update");
  } catch (error) {
    if (interactive) throw error;
    return undefined;
  }
  if (state.installing) return undefined;
  const info = result?.info;
  if (result?.status === "available" && info) {
    if (interactive || info.forced === true || info.version !== state.lastOfferedVersion) {
      showUpdateDialog(info);
    }
    state.lastOfferedVersion = info.version;
  }
  return result;
}

function megabytes(bytes) {
  return (bytes / 1048576).toFixed(1);
}

function showUpdateDialog(info) {
  document.getElementById("update-dlg")?.remove();
  const forced = info.forced === true;
  const notes = typeof info.notes === "string" ? info.notes.trim() : "";
  let line = `当前 ${info.current_version ?? ""} → 新版本 ${info.version ?? ""}`;
  if (info.pub_date) line += ` · ${String(info.pub_date).slice(0, 10)}`;

  const progress = el("progress", { hidden: true });
  const status = el("div", { class: "muted" });
  const errLine = el("div", { class: "err" });
  const laterButton = forced ? null : el("button", { type: "button", text: "稍后" });
  const installButton = el("button", { type: "button", class: "primary", text: "立即更新" });

  const form = el("form", { method: "dialog" },
    el("h2", { text: forced ? "需要更新后才能继续使用" : "发现新版本" }),
    el("div", { class: "muted", text: line }),
    forced ? el("div", { class: "warn", text: "当前版本已低于服务端要求的最低支持版本，请更新。" }) : null,
    el("pre", { class: "notes", text: notes || "（无更新说明）" }),
    progress,
    status,
    errLine,
    el("div", { class: "actions" }, laterButton, installButton));
  form.addEventListener("submit", (event) => event.preventDefault());

  // A forced offer cannot be dismissed, nor can a running install (its outcome shows here).
  const dialog = openDialog("update-dlg", form, () => !forced && !state.installing);
  laterButton?.addEventListener("click", () => dialog.close());

  installButton.addEventListener("click", async () => {
    state.installing = true;
    installButton.disabled = true;
    if (laterButton) laterButton.disabled = true;
    errLine.textContent = "";
    progress.hidden = false;
    status.textContent = "正在下载…";

    const channel = new window.vantrel.Channel();
    // Each message is one install progress record: { event, downloaded, total }.
    channel.onmessage = (message) => {
      if (message?.event === "progress") {
        const downloaded = message.downloaded ?? 0;
        if (message.total) {
          progress.max = message.total;
          progress.value = downloaded;
          status.textContent = `正在下载… ${megabytes(downloaded)} / ${megabytes(message.total)} MB`;
        } else {
          status.textContent = `正在下载… ${megabytes(downloaded)} MB`;
        }
      } else if (message?.event === "downloaded") {
        progress.removeAttribute("value");
        status.textContent = "已下载，正在校验签名并安装…";
      } else if (message?.event === "installed") {
        status.textContent = "安装完成，正在重启…";
      }
    };
    try {
      await invoke("install_update", { onEvent: channel });
    } catch (error) {
      state.installing = false;
      errLine.textContent = errorText(error);
      status.textContent = "";
      progress.hidden = true;
      installButton.disabled = false;
      installButton.textContent = "重试";
      if (laterButton) laterButton.disabled = false;
    }
  });
}

// ---- classic entry, sign-in and chat ----------------------------------------------------

async function openClassic() {
  let user = null;
  try {
    user = await invoke("session");
  } catch (_) {
    // A failure counts as no user.
  }
  if (user === null || user === undefined) signOutLocally();
  else state.user = user;
  afterClassicSettings();
}

function afterClassicSettings() {
  if (state.user !== null) showChat();
  else showLogin();
}

// True when the failure was a rejected token: the sign-in form is then shown.
function backToLoginIfUnauthorized(error) {
  if (error !== UNAUTHORIZED) return false;
  signOutLocally();
  showLogin("登录已过期，请重新登录");
  return true;
}

// Counts the chat states of signed-in users: an answer or a reply message that arrives for an
// earlier one is dropped.
let chatSession = 0;

// Forgets the user and ends their chat state ("退出", a rejected token, another server): the
// reply still running is stopped as "停止" stops it and none of its later messages, nor any
// answer still on its way, reaches the page; the conversation, the list and the message area
// are forgotten, so the next sign-in starts with an empty chat view and a new conversation.
function signOutLocally() {
  state.user = null;
  chatSession += 1;
  if (reply) {
    invoke("chat_cancel").catch(() => {});
    dropReply(reply);
    reply = null;
  }
  state.streaming = false;
  state.conversations = [];
  state.currentConversation = null;
}

function showLogin(error) {
  const s = state.settings || {};
  const username = el("input", { type: "text", placeholder: "账号 / 手机号", autocomplete: "username" });
  const password = el("input", { type: "password", placeholder: "密码", autocomplete: "current-password" });
  const errLine = el("div", { class: "err", text: error ?? "" });
  const loginButton = el("button", { type: "button", class: "primary", text: "登录" });

  // "登录" stays disabled while a sign-in runs: Enter then does nothing either.
  const signIn = async () => {
    if (loginButton.disabled) return;
    loginButton.disabled = true;
    errLine.textContent = "";
    try {
      state.user = await invoke("login", { username: username.value, password: password.value });
      password.value = "";
      showChat();
    } catch (e) {
      errLine.textContent = errorText(e);
      loginButton.disabled = false;
    }
  };
  loginButton.addEventListener("click", signIn);
  password.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      signIn();
    }
  });

  showView(
    el("div", { class: "login" },
      el("h1", { text: "Vantrel · 应急对话" }),
      el("div", { class: "server" },
        el("span", {}, "服务器：", el("span", { class: "muted", text: s.server_url ?? "" })),
        el("span", {},
          el("button", { type: "button", text: "设置", onclick: () => openSettings(afterClassicSettings) }),
          " ",
          el("button", { type: "button", text: "返回枢纽", onclick: () => showHub() }))),
      username,
      password,
      errLine,
      loginButton,
      el("div", { class: "muted", text: "正式产品请用「完整应用」。此入口仅作应急。" })));
  username.focus();
}

function userName(user) {
  return user?.display_name || user?.username || "已登录";
}

// The chat view last built: its root and the elements that a list reload, a conversation and a
// streaming reply write to. Once another view replaces it, its root leaves the document.
let chatView = null;

function shownChatView() {
  return chatView?.root.isConnected ? chatView : null;
}

function showChat() {
  const list = el("div", { class: "convs" });
  const msgs = el("div", { class: "msgs" });
  const input = el("textarea", { placeholder: "输入问题，Enter 发送，Shift+Enter 换行" });
  const sendButton = el("button", {
    type: "button",
    class: "primary",
    text: state.streaming ? "停止" : "发送",
    onclick: () => (state.streaming ? stopReply() : send()),
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });

  const logout = async () => {
    // At once: nothing of the user's reply is shown from here on.
    signOutLocally();
    try {
      await invoke("logout");
    } catch (_) {
      // Signing out locally still happens: the page forgets the user either way.
    }
    showLogin();
  };

  const root = el("div", { class: "layout" },
    el("aside", { class: "side" },
      el("div", { class: "side-head" },
        el("button", {
          type: "button",
          class: "primary",
          text: "＋ 新对话",
          onclick: () => {
            state.currentConversation = null;
            msgs.replaceChildren();
            drawList();
          },
        }),
        el("button", { type: "button", text: "枢纽", onclick: () => showHub() })),
      list,
      el("div", { class: "side-foot" },
        el("span", { class: "muted", text: userName(state.user), title: userName(state.user) }),
        el("span", {},
          el("button", { type: "button", text: "设置", onclick: () => openSettings(afterClassicSettings) }),
          " ",
          el("button", { type: "button", text: "退出", onclick: logout })))),
    el("main", { class: "main" },
      msgs,
      el("div", { class: "composer" }, input, sendButton)));

  chatView = { root, list, msgs, input, sendButton };
  showView(root);
  input.focus();
  if (reply) showReplyIn(reply, msgs);
  else msgs.replaceChildren();
  reloadList();
}

function drawList() {
  const view = shownChatView();
  if (!view) return;
  view.list.replaceChildren(...state.conversations.map((conv) => {
    const title = conv?.title ? String(conv.title) : `会话 ${conv?.id}`;
    return el("div", {
      class: conv?.id === state.currentConversation ? "conv active" : "conv",
      text: title,
      title,
      onclick: () => openConversation(conv?.id),
    });
  }));
}

async function reloadList() {
  const session = chatSession;
  try {
    const answer = await invoke("list_conversations");
    if (session !== chatSession) return;
    state.conversations = Array.isArray(answer) ? answer : [];
    drawList();
  } catch (error) {
    if (session !== chatSession) return;
    if (!backToLoginIfUnauthorized(error)) {
      shownChatView()?.list.replaceChildren(el("div", { class: "err", text: errorText(error) }));
    }
  }
}

async function openConversation(id) {
  if (state.streaming) return;
  state.currentConversation = id;
  drawList();
  const session = chatSession;
  try {
    const conversation = await invoke("get_conversation", { id });
    if (session !== chatSession) return;
    const messages = Array.isArray(conversation?.messages) ? conversation.messages : [];
    const msgs = shownChatView()?.msgs;
    if (!msgs) return;
    msgs.replaceChildren(...messages.map((m) =>
      el("div", { class: m?.role === "user" ? "msg user" : "msg assistant", text: m?.content ?? "" })));
    scrollToEnd(msgs);
  } catch (error) {
    if (session !== chatSession) return;
    if (!backToLoginIfUnauthorized(error)) {
      shownChatView()?.msgs.replaceChildren(el("div", { class: "err", text: errorText(error) }));
    }
  }
}

function setSendLabel() {
  const view = shownChatView();
  if (view) view.sendButton.textContent = state.streaming ? "停止" : "发送";
}

async function send() {
  const view = shownChatView();
  const text = view?.input.value.trim();
  if (!text || state.streaming) return;
  view.input.value = "";
  state.streaming = true;
  setSendLabel();

  const session = chatSession;
  const running = startReply(view.msgs, text);
  const channel = new window.vantrel.Channel();
  // A promise from the handler holds the channel's later messages until the page has caught up.
  channel.onmessage = (message) => (session === chatSession ? takeReplyMessage(running, message) : undefined);

  const req = { message: text };
  if (state.currentConversation !== null) req.conversation_id = state.currentConversation;
  let failure = null;
  try {
    await invoke("chat_send", { req, onEvent: channel });
  } catch (error) {
    failure = error;
  }
  // What arrived before the answer is shown before the answer's consequences.
  if (session === chatSession) {
    releaseHeldMessages(running);
    await replyShown(running);
  }
  // The user's chat state ended meanwhile, and the reply with it.
  if (session !== chatSession) return;
  if (failure !== null && backToLoginIfUnauthorized(failure)) return;
  if (failure !== null) failReply(running, errorText(failure));
  endReply(running);
  state.streaming = false;
  setSendLabel();
  if (state.user !== null && shownChatView()) reloadList();
}

// ---- the streaming reply ----------------------------------------------------------------

// The reply's text is laid out in blocks that end at a line end once they hold BLOCK_CHARS
// characters, so that appending lays out the last block again, not the whole reply. Text without
// a line end for BLOCK_MAX_CHARS characters is cut there (a line break the text did not have,
// the price of keeping such a reply fast).
const BLOCK_CHARS = 1024;
const BLOCK_MAX_CHARS = 8192;

// The reply being streamed, or null. It belongs to the page, not to the chat view it started
// in: a chat view built while it streams shows it where it was.
let reply = null;

function startReply(msgs, text) {
  const bubble = el("div", { class: "msg assistant", text: "…" });
  msgs.append(el("div", { class: "msg user", text }), bubble);
  scrollToEnd(msgs);
  reply = {
    msgs, // the message area it is shown in
    bubble,
    gotDelta: false,
    stopAsked: false, // "停止" was pressed and no message has come since
    stopRetry: 0, // the timer that asks for the cancel again until one comes
    held: null, // after "停止", the messages held back until the reply shows whether it stopped
    answered: false, // `chat_send` has answered: no message comes any more, nor can a stop act
    queue: [], // channel messages not yet applied
    queuedChars: 0, // the text of their deltas
    caughtUp: [], // resolves the promises that hold the channel's later messages back
    frame: null, // cancels the animation frame (or timer) that applies them, when one is requested
    block: null, // the text node of the block that text is appended to
    blockLength: 0,
    frameChars: FIRST_FRAME_CHARS, // how much text the next frame takes in
    lastFrame: null, // when the last frame that took in text started, and how long its work took
  };
  return reply;
}

// Moves the message area the reply is shown in, with the conversation around it, into `msgs`.
function showReplyIn(running, msgs) {
  msgs.replaceChildren(...running.msgs.childNodes);
  running.msgs = msgs;
  scrollToEnd(msgs);
}

// Channel messages wait for the next animation frame and are applied together in it: however
// fast they arrive, the page lays out and scrolls once a frame. A frame takes in as much of what
// has arrived as fits in its time budget of script and layout, and leaves the rest to the next
// one: a burst is on screen in a few frames, and a slow machine still draws (and shows "停止")
// between them. Both are measured in the page. Each frame times its own work, its layout
// included (scrollToEnd forces it), and sizes the next frame's text by it, at most doubling it,
// so that a frame overruns its budget by little when the text gets costlier. The budget is
// FRAME_BUDGET_MS, or as long as the engine took to draw the last frame when that was longer,
// up to MAX_FRAME_BUDGET_MS: a machine that draws slowly would otherwise spend its frames
// drawing a few characters each, and one that draws very slowly still draws several frames a
// second.
const FRAME_BUDGET_MS = 8;
const MAX_FRAME_BUDGET_MS = 25;
const FIRST_FRAME_CHARS = 4096;
const MIN_FRAME_CHARS = 1024;
// While more text than this waits to be shown, the page takes no further messages: the desktop
// holds the reply back (and the server waits) until half of it is on screen. It is a few frames'
// work, so the page never runs dry while the next messages come.
const BACKLOG_CHARS = 65536;

// Answers a promise while the page is behind, which holds the channel's later messages back.
function queueReplyMessage(running, message) {
  running.queue.push(message);
  if (message?.event === "delta") running.queuedChars += String(message.data?.text ?? "").length;
  requestReplyFrame(running);
  if (running.queuedChars <= BACKLOG_CHARS) return undefined;
  return new Promise((resolve) => running.caughtUp.push(resolve));
}

// Lets the held messages come once the page has caught up (or dropped what it had queued).
function releaseBacklog(running) {
  if (running.queuedChars > BACKLOG_CHARS / 2) return;
  for (const resolve of running.caughtUp.splice(0)) resolve();
}

// A hidden page draws no frames: it takes the messages in from a timer instead, so that a reply
// streaming while the window is hidden goes on.
function requestReplyFrame(running) {
  if (running.frame) return;
  const apply = () => applyReplyMessages(running, true);
  if (document.hidden) {
    const timer = setTimeout(apply);
    running.frame = () => clearTimeout(timer);
  } else {
    const frame = requestAnimationFrame(apply);
    running.frame = () => cancelAnimationFrame(frame);
  }
}

document.addEventListener("visibilitychange", () => {
  if (!reply?.frame) return;
  reply.frame();
  reply.frame = null;
  requestReplyFrame(reply);
});

// Resolves once every message that has arrived is on screen. A hidden page draws no frames: it
// takes them in at once.
function replyShown(running) {
  if (document.visibilityState === "hidden") applyReplyMessages(running, false);
  if (running.queue.length === 0) return Promise.resolve();
  return new Promise((resolve) => {
    running.onShown = resolve;
  });
}

// The time budget of a frame that follows one the page applied text in: what the engine spent
// drawing between the two (and on other work) is the time between their starts, less the page's.
function frameBudget(running, start) {
  const last = running.lastFrame;
  if (!last) return FRAME_BUDGET_MS;
  const drawing = start - last.start - last.elapsed;
  return Math.min(Math.max(FRAME_BUDGET_MS, drawing), MAX_FRAME_BUDGET_MS);
}

function applyReplyMessages(running, timed) {
  running.frame?.();
  running.frame = null;
  const start = performance.now();
  const budgetMs = timed ? frameBudget(running, start) : Infinity;
  const [taken, chars] = takeInMessages(running, timed ? running.frameChars : Infinity);
  const elapsed = performance.now() - start;
  // The clock counts whole milliseconds: a frame that read less than one took at most one. A
  // frame with little text to take tells little about how much would fit.
  if (timed && chars >= running.frameChars / 2) {
    const fitting = Math.floor((chars * budgetMs) / Math.max(elapsed, 1));
    running.frameChars = Math.max(MIN_FRAME_CHARS, Math.min(2 * running.frameChars, fitting));
  }
  running.lastFrame = timed && chars > 0 ? { start, elapsed } : null;
  running.queue.splice(0, taken);
  releaseBacklog(running);
  if (running.queue.length > 0) requestReplyFrame(running);
  else running.onShown?.();
}

// Applies the queued messages until they have added `maxChars` characters of text (or none is
// left), puts that text on screen and scrolls to it. Answers how many messages it took and the
// characters added.
function takeInMessages(running, maxChars) {
  let taken = 0;
  let text = ""; // the text of consecutive deltas, appended in one write
  while (taken < running.queue.length && text.length < maxChars) {
    const message = running.queue[taken++];
    const data = message?.data || {};
    switch (message?.event) {
      case "meta":
        if (data.conversation_id) state.currentConversation = data.conversation_id;
        break;
      case "delta":
        running.queuedChars -= String(data.text ?? "").length;
        if (!running.gotDelta) setReplyText(running, "");
        running.gotDelta = true;
        text += data.text ?? "";
        break;
      case "tool_call":
        running.bubble.before(el("div", { class: "tool", text: `🔧 调用工具：${data.name ?? ""}` }));
        break;
      case "error":
        text = "";
        failReply(running, data.message || "生成失败，请稍后重试");
        break;
      case "aborted":
        if (!running.gotDelta) setReplyText(running, "（已停止）");
        break;
      default:
        break;
    }
  }
  appendReplyText(running, text);
  scrollToEnd(running.msgs);
  return [taken, text.length];
}

function setReplyText(running, text) {
  running.bubble.textContent = text;
  running.block = null;
}

function failReply(running, text) {
  setReplyText(running, text);
  running.bubble.classList.add("err");
}

function appendReplyText(running, text) {
  while (text) {
    if (!running.block) {
      running.block = document.createTextNode("");
      running.bubble.append(el("div", {}, running.block));
      running.blockLength = 0;
    }
    const cut = blockEnd(text, running.blockLength);
    if (cut < 0) {
      running.block.appendData(text);
      running.blockLength += text.length;
      return;
    }
    running.block.appendData(text.slice(0, cut));
    running.block = null;
    text = text.slice(cut);
  }
}

// Where the block that holds `length` characters ends within `text` (the index after its last
// character), or -1 when all of `text` goes into it. A block that must end before a line end
// ends at the last one it can take, else it is cut (never inside a surrogate pair).
function blockEnd(text, length) {
  const room = BLOCK_MAX_CHARS - length;
  if (room <= 0) return 0;
  const lineEnd = text.indexOf("\n", Math.max(0, BLOCK_CHARS - length - 1));
  if (lineEnd >= 0 && lineEnd < room) return lineEnd + 1;
  if (text.length <= room) return -1;
  const lastLineEnd = text.lastIndexOf("\n", room - 1);
  if (lastLineEnd >= 0) return lastLineEnd + 1;
  const highSurrogate = text.charCodeAt(room - 1) >= 0xd800 && text.charCodeAt(room - 1) <= 0xdbff;
  return highSurrogate ? room - 1 : room;
}

// "停止": the desktop cancels the reply, which then ends with "aborted". The reply's text stays
// as it was shown at the click: what comes meanwhile is held back until the reply shows whether
// the stop took effect. "aborted" says it did, and the held-back text is dropped (the rest of
// what came still counts); a reply that ends without it was over before the stop reached it, and
// is shown whole.
// A cancel that reaches the desktop before `chat_send` has set up the reply's cancel signal does
// nothing, and the page cannot tell: it asks again as soon as a message of the reply shows that
// the send is under way, and every STOP_RETRY_MS until then.
const STOP_RETRY_MS = 100;

function cancelChat() {
  invoke("chat_cancel").catch(() => {});
}

function stopReply() {
  cancelChat();
  if (!reply) return;
  if (reply.answered) {
    // Over already, only not all on screen yet: the rest is shown at once.
    applyReplyMessages(reply, false);
    return;
  }
  if (!reply.held) {
    reply.held = reply.queue.splice(0);
    reply.queuedChars = 0;
    releaseBacklog(reply);
  }
  if (reply.stopAsked) return;
  reply.stopAsked = true;
  reply.stopRetry = setInterval(cancelChat, STOP_RETRY_MS);
}

// Answers what queueReplyMessage answers: a promise while the page is behind.
function takeReplyMessage(running, message) {
  cancelIfStopAsked(running);
  if (!running.held) return queueReplyMessage(running, message);
  if (message?.event !== "aborted") {
    running.held.push(message);
    return undefined;
  }
  for (const held of running.held) {
    if (held?.event !== "delta") queueReplyMessage(running, held);
  }
  running.held = null;
  return queueReplyMessage(running, message);
}

// `chat_send` has answered. Without "aborted", what was held back is shown, at once.
function releaseHeldMessages(running) {
  const held = running.held;
  running.held = null;
  running.answered = true;
  if (!held) return;
  for (const message of held) queueReplyMessage(running, message);
  applyReplyMessages(running, false);
}

function cancelIfStopAsked(running) {
  if (!running.stopAsked) return;
  endStopRetry(running);
  cancelChat();
}

function endStopRetry(running) {
  running.stopAsked = false;
  clearInterval(running.stopRetry);
}

// A reply whose user's chat state ended: what it still had to show is dropped, and whoever
// waits for it to be shown goes on.
function dropReply(running) {
  endStopRetry(running);
  running.frame?.();
  running.frame = null;
  running.queue = [];
  running.queuedChars = 0;
  running.held = null;
  releaseBacklog(running);
  running.onShown?.();
}

function endReply(running) {
  endStopRetry(running);
  if (reply === running) reply = null;
}

// ---- start-up router --------------------------------------------------------------------

async function start() {
  try {
    state.settings = await bootSettings();
    startupMark("settings received");
    applyTheme(state.settings.shell_theme || "system");
    document.getElementById("boot-splash")?.remove();
    app.hidden = false;

    const query = readQuery();
    const hubWanted = query.get("shell") === "1";
    const classicWanted = query.get("mode") === "classic";

    checkForUpdate(false);
    setInterval(() => checkForUpdate(false), UPDATE_CHECK_INTERVAL_MS);

    if (classicWanted) {
      openClassic();
      return;
    }
    if (hubWanted) {
      // The desktop opens the hub with "crashed=1" when the page shown before kept stopping.
      showHub(query.get("crashed") === "1" ? "页面多次意外退出，已返回桌面壳枢纽。" : undefined);
      startupMark("hub drawn", true);
      if (query.get("check_update") === "1") {
        checkForUpdate(true).catch((error) => showHub(errorText(error)));
      }
      return;
    }
    const mode = state.settings.startup_mode || "web";
    if (mode === "classic") openClassic();
    else if (mode === "hub") {
      showHub();
      startupMark("hub drawn", true);
    } else openWebApp();
  } catch (error) {
    document.getElementById("boot-splash")?.remove();
    app.hidden = false;
    showView(el("div", { class: "boot-failure", text: `启动失败：${errorText(error)}` }));
  }
}

start();
