void g();

void catches() {
  try {
    g();
  } catch (...) {
    // Why dropping is safe.
  }
  try {
    g();
  } catch (...) { /* why */ }
}
