#include "SgDriver.h"

namespace {
// Set by tests before any stage thread starts; read by the compare stage.
SgDriver* g_installed = nullptr;
}  // namespace

SgDriver::~SgDriver() = default;

std::string SgDriver::layerProblem(int) { return ""; }

SgDriver& sgDriver() { return g_installed != nullptr ? *g_installed : defaultSgDriver(); }

void setSgDriver(SgDriver* driver) { g_installed = driver; }
