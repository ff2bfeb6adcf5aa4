import script from "./pageScript.js?raw";

const KEY = "0123456789abcdef0123456789abcdef";

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
}

interface Loaded {
  win: EventTarget & Record<string, unknown>;
  doc: Document;
  bridge: Bridge;
  // Messages as posted, without their call ids.
  posted: Array<Record<string, unknown>>;
  ids: string[];
  deliver(key: string, event: string, payload: unknown): void;
  reply(key: string, id: string, envelope: string): void;
}

type Answer = (msg: Record<string, unknown>) => unknown;

// Runs the script against a fresh window stand-in. Like the shell, the channel answers a
// message with the envelope's text when the answer is ready at once (`answer`), or with null,
// and then the test settles the call later through the reply path by hand (`reply`).
function load(answer: Answer | null = () => ({ ok: true, value: null })): Loaded {
  const posted: Array<Record<string, unknown>> = [];
  const ids: string[] = [];
  const win = new EventTarget() as EventTarget & Record<string, unknown>;
  const reply = (key: string, id: string, envelope: string) =>
    (win.__STEMCARD_REPLY__ as (k: string, i: string, e: string) => void)(key, id, envelope);
  win.webkit = {
    messageHandlers: {
      stemcard: {
        postMessage(text: string) {
          const { id, ...msg } = JSON.parse(text) as Record<string, unknown>;
          posted.push(msg);
          ids.push(id as string);
          return Promise.resolve(answer ? JSON.stringify(answer(msg)) : null);
        },
      },
    },
  };
  const doc = document.implementation.createHTMLDocument("page");
  new Function("window", "document", "location", script.replace("__CHANNEL_KEY__", KEY))(win, doc, window.location);
  return {
    win,
    doc,
    bridge: win.__STEMCARD__ as Bridge,
    posted,
    ids,
    deliver: (key, event, payload) =>
      (win.__STEMCARD_DELIVER__ as (k: string, e: string, p: unknown) => void)(key, event, payload),
    reply,
  };
}

describe("injected page script", () => {
  it("sends the key, command and arguments and settles with the envelope's value or failure", async () => {
    const page = load((msg) =>
      msg.cmd === "fails" ? { ok: false, error: { code: 7 } } : { ok: true, value: ["got", msg.args] },
    );
    await expect(page.bridge.invoke("echo", { a: 1 })).resolves.toEqual(["got", { a: 1 }]);
    await expect(page.bridge.invoke("echo")).resolves.toEqual(["got", {}]);
    await expect(page.bridge.invoke("fails", {})).rejects.toEqual({ code: 7 });
    await page.bridge.invoke("echo", new Uint8Array([1, 2]));
    expect(page.posted[0]).toEqual({ key: KEY, cmd: "echo", args: { a: 1 } });
    expect(page.posted[3]).toEqual({ key: KEY, cmd: "echo", bytes: true });
  });

  it("settles each late call by its id whenever its answer comes, once, and only with the key", async () => {
    const page = load(null);
    const settled: string[] = [];
    const first = page.bridge.invoke("slow", {}).then((v) => settled.push(`slow ${String(v)}`));
    const second = page.bridge.invoke("fast", {}).then((v) => settled.push(`fast ${String(v)}`));
    const third = page.bridge.invoke("fails", {}).catch((e: unknown) => settled.push(`fails ${JSON.stringify(e)}`));
    const [slowId, fastId, failsId] = page.ids;
    expect(new Set(page.ids).size).toBe(3);

    page.reply("wrong-key", slowId, JSON.stringify({ ok: true, value: "forged" }));
    page.reply(KEY, "no-such-call", JSON.stringify({ ok: true, value: "stray" }));
    page.reply(KEY, fastId, JSON.stringify({ ok: true, value: 2 }));
    page.reply(KEY, fastId, JSON.stringify({ ok: true, value: "again" }));
    page.reply(KEY, failsId, JSON.stringify({ ok: false, error: "No such file" }));
    await Promise.all([second, third]);
    expect(settled).toEqual(["fast 2", 'fails "No such file"']);

    // The first call is still waiting, however long its answer takes.
    page.reply(KEY, slowId, JSON.stringify({ ok: true, value: "/x.csv" }));
    await first;
    expect(settled[2]).toBe("slow /x.csv");
  });

  it("keeps a call's value exactly as the envelope's JSON reads", async () => {
    const page = load(null);
    const call = page.bridge.invoke("echo", {});
    page.reply(KEY, page.ids[0], '{"ok":true,"value":{"__proto__":{"x":1},"name":"Kick \\u2028"}}');
    const value = (await call) as Record<string, unknown>;
    expect(Object.keys(value)).toEqual(["__proto__", "name"]);
    expect(value.name).toBe("Kick \u2028");
  });

  it.each([
    {
      how: "throws",
      post: () => {
        throw new Error("handler gone");
      },
    },
    { how: "rejects", post: () => Promise.reject(new Error("handler gone")) },
  ])("fails a call whose message the channel $how", async ({ post }) => {
    const page = load(null);
    (page.win.webkit as { messageHandlers: { stemcard: { postMessage(t: string): unknown } } }).messageHandlers.stemcard.postMessage =
      post;
    await expect(page.bridge.invoke("echo", {})).rejects.toThrow("handler gone");
  });

  it("delivers events only with the channel key, to every listener, until unlistened", async () => {
    vi.useFakeTimers();
    try {
      const page = load();
      const first: unknown[] = [];
      const second: unknown[] = [];
      await page.bridge.listen("job", () => {
        throw new Error("listener failed");
      });
      const unlistenFirst = await page.bridge.listen("job", (p) => first.push(p));
      await page.bridge.listen("job", (p) => second.push(p));
      expect(page.posted[0]).toEqual({ key: KEY, cmd: "plugin:event|listen", args: { event: "job" } });

      page.deliver("wrong-key", "job", 1);
      page.deliver(KEY, "other", 2);
      page.deliver(KEY, "job", 3);
      await unlistenFirst();
      page.deliver(KEY, "job", 4);

      expect(first).toEqual([3]);
      expect(second).toEqual([3, 4]);
      // The failing listener's error is rethrown on its own, after the others ran.
      expect(() => vi.runOnlyPendingTimers()).toThrow("listener failed");
    } finally {
      vi.useRealTimers();
    }
  });

  it("turns alert into a message dialog and confirm into a promised choice", async () => {
    const page = load((msg) => ({ ok: true, value: (msg.args as { buttons?: string }).buttons ? false : null }));
    (page.win.alert as (m: unknown) => void)("Done");
    await expect((page.win.confirm as (m: unknown) => Promise<unknown>)("Sure?")).resolves.toBe(false);
    expect(page.posted).toEqual([
      { key: KEY, cmd: "plugin:dialog|message", args: { message: "Done" } },
      { key: KEY, cmd: "plugin:dialog|message", args: { message: "Sure?", buttons: "OkCancel" } },
    ]);
  });

  it.each([
    { href: "https://example.org/a", target: "_blank", opened: "https://example.org/a" },
    { href: "mailto:x@example.org", target: "_blank", opened: "mailto:x@example.org" },
    { href: "https://example.org/a", target: "", opened: null },
    { href: "stemcard://app/index.html", target: "_blank", opened: null },
  ])("a click on $href (target '$target') opens $opened with the desktop", ({ href, target, opened }) => {
    const page = load();
    page.doc.dispatchEvent(new Event("DOMContentLoaded"));
    const a = page.doc.createElement("a");
    a.href = href;
    a.target = target;
    a.textContent = "link";
    page.doc.body.appendChild(a);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    a.dispatchEvent(click);
    const calls = page.posted.filter((m) => m.cmd === "plugin:opener|open_url");
    expect(calls).toEqual(opened ? [{ key: KEY, cmd: "plugin:opener|open_url", args: { url: opened } }] : []);
    expect(click.defaultPrevented).toBe(opened !== null);
  });
});
