// Page shell script until the browser application replaces this theme: shows the site's name and notice.
const app = document.getElementById("app");
fetch("/", { method: "POST" })
    .then((reply) => reply.json())
    .then((reply) => {
        const title = document.createElement("h1");
        title.textContent = reply.detail.name;
        const notice = document.createElement("p");
        notice.textContent = reply.detail.notify_content;
        app.replaceChildren(title, notice);
    })
    .catch(() => {
        app.textContent = document.title;
    });
