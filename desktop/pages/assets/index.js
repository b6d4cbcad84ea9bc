// Framework test page: reports whether the inline boot script ran, whether the page API is
// present, and the answer of one command call.

const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

show("boot-status", document.documentElement.dataset.boot === "ran" ? "ran" : "not run");

if (window.vantrel && typeof window.vantrel.invoke === "function") {
  show("api-status", "present");
  window.vantrel
    .invoke("fw.windows/is_maximized")
    .then((answer) => show("invoke-result", `answer: ${JSON.stringify(answer)}`))
    .catch((error) => show("invoke-result", `error: ${String(error)}`));
} else {
  show("invoke-result", "no page API");
}
