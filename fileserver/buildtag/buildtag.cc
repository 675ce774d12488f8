// buildtag: prints the file server's version text.
#include <stdio.h>

#include "dunlin/dunlin.h"

int main(int, char**) {
  puts(dunlin_version_string());
  return 0;
}
