/*
 * Tracks, per thread, the device whose Python callback is running; each scope restores the
 * previous device on exit, so nested scopes work.
 */
#include "PythonCallback.h"

namespace rangix::python {
namespace {

thread_local const void* t_device = nullptr;

}  // namespace

bool InterpreterRunning() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

DeviceThreadScope::DeviceThreadScope(const void* device) : m_previous(t_device) { t_device = device; }

DeviceThreadScope::~DeviceThreadScope() { t_device = m_previous; }

const void* DeviceThreadScope::Current() { return t_device; }

}  // namespace rangix::python
