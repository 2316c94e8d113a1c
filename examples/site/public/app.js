// The guestbook's "Send as JSON" form: posts to the JSON API with fetch. A call from a script
// carries the page's CSRF token (the csrf-token meta tag) in the X-CSRF-Token header.
document.addEventListener("DOMContentLoaded", () => {
  const form = document.getElementById("api-form");
  if (!form) return;
  const token = document.querySelector('meta[name="csrf-token"]').content;
  const result = document.getElementById("api-result");

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    result.textContent = "Sending…";
    try {
      const response = await fetch("/api/entries", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": token },
        body: JSON.stringify({ message: form.elements.message.value }),
      });
      const data = await response.json().catch(() => ({}));
      if (response.status !== 201) {
        result.textContent = `HTTP ${response.status}: ${data.error || "refused"}`;
        return;
      }
      result.textContent = `Created entry #${data.id} (HTTP 201)`;
      form.reset();
      // textContent, never innerHTML: the message is the visitor's own text.
      const item = document.createElement("li");
      item.id = `entry-${data.id}`;
      const message = document.createElement("p");
      message.className = "message";
      message.textContent = data.message;
      const meta = document.createElement("p");
      meta.className = "meta";
      meta.textContent = `by ${data.author} · just now`;
      item.append(message, meta);
      document.getElementById("entries").prepend(item);
      document.getElementById("no-entries")?.remove();
    } catch (error) {
      result.textContent = `Network error: ${error.message}`;
    }
  });
});
