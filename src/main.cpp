#include "utils/logger/logger.h"

int main() {
  logger::info("Quillmire skeleton");
  return 0;
}
