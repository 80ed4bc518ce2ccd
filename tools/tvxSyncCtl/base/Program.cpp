/*
 * The header's extern declaration gives this const array external linkage.
 */
#include "Program.h"

const char kProgram[] = "tvxSyncCtl";
