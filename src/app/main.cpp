#include "app/app.hpp"

int main() { return app::Main(); }
