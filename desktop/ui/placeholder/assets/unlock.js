// Stand-in unlock entry until the real front end is built.
const heading = document.createElement("h1");
heading.textContent = "Brennmark";
document.getElementById("root").append(heading);
