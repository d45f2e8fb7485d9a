#pragma once
// The one place where a kernel launch chooses its backend. Each kernel family
// declares its launcher twice, once in namespace pf::cpu (always built) and once
// in pf::cuda (compiled by nvcc where the toolkit exists); the family's public
// launcher forwards through this macro, so nothing above it names a backend.
#include "engine/device.hpp"

#if PIXFORGE_WITH_CUDA
#define PF_LAUNCH_ON_ACTIVE_BACKEND(name, ...)                                                     \
    (::pf::device::active_backend() == ::pf::device::Backend::cuda ? ::pf::cuda::name(__VA_ARGS__) \
                                                                   : ::pf::cpu::name(__VA_ARGS__))
#else
#define PF_LAUNCH_ON_ACTIVE_BACKEND(name, ...) ::pf::cpu::name(__VA_ARGS__)
#endif
