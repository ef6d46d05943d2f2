// Marks a viewer page as loaded; the real interface replaces these pages.
document.documentElement.setAttribute("data-vorn-viewer", "ready");
