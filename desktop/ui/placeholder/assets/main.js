// Stand-in main entry until the real front end is built: shows the product name
// and clears the boot splash the way the real entry does.
const heading = document.createElement("h1");
heading.textContent = "Brennmark";
document.getElementById("root").append(heading);

const splash = document.getElementById("boot-splash");
if (splash) {
  splash.classList.add("boot-splash--hide");
  setTimeout(() => splash.remove(), 220);
}
