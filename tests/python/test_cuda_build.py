"""What a CUDA build must carry and how backend selection behaves, checked on
machines without a GPU too."""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

import pixforge

ARCHITECTURES = ["sm_75", "sm_80", "sm_86", "sm_89", "sm_90"]


def cuobjdump():
    """The toolkit's cuobjdump, or the one the nvidia-cuda-cuobjdump wheel brings."""
    found = shutil.which("cuobjdump") or shutil.which("/usr/local/cuda/bin/cuobjdump")
    if found:
        return found
    for folder in sys.path:
        for candidate in glob.glob(os.path.join(folder, "nvidia", "cu*", "bin", "cuobjdump")):
            return candidate
    return None


built_with_cuda = "built without the CUDA backend" not in pixforge.device()


@pytest.mark.skipif(not built_with_cuda, reason="built without the CUDA backend")
@pytest.mark.skipif(cuobjdump() is None, reason="no cuobjdump (pip install nvidia-cuda-cuobjdump)")
def test_the_module_carries_code_for_every_architecture_and_ptx_for_later_ones():
    module = pixforge.__file__
    elves = subprocess.run([cuobjdump(), "--list-elf", module], capture_output=True, text=True,
                           check=True).stdout
    ptx = subprocess.run([cuobjdump(), "--list-ptx", module], capture_output=True, text=True,
                         check=True).stdout
    for arch in ARCHITECTURES:
        assert f".{arch}." in elves, f"no {arch} machine code in {module}:\n{elves}"
    assert ".sm_90." in ptx  # compute_90 PTX, compiled by the driver for newer GPUs


@pytest.mark.parametrize("requested, starts", [
    ("cpu", "cpu (PIXFORGE_DEVICE=cpu)"),
    ("auto", "cpu (" if "cuda (device" not in pixforge.device() else "cuda (device"),
    ("cuda", "cuda ("),
])
def test_pixforge_device_says_which_backend_runs_and_why(requested, starts):
    said = subprocess.run([sys.executable, "-c", "import pixforge; print(pixforge.device())"],
                          capture_output=True, text=True, check=True,
                          env=dict(os.environ, PIXFORGE_DEVICE=requested)).stdout.strip()
    assert said.startswith(starts) and said.endswith(")") and "()" not in said


@pytest.mark.skipif("cuda (device" in pixforge.device(), reason="this machine has a GPU")
def test_cuda_insisted_on_without_a_gpu_fails_the_run_with_the_runtime_reason(four_band):
    path, _ = four_band
    script = ("import pixforge\n"
              f"chain = pixforge.open({path!r}).algebra('B1')\n"  # opening needs no device
              "try:\n"
              "    chain.to_memory()\n"
              "except RuntimeError as error:\n"
              "    print(error)\n")
    said = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, env=dict(os.environ, PIXFORGE_DEVICE="cuda")).stdout
    assert said.startswith("CUDA error: ") and len(said.strip()) > len("CUDA error: ")


@pytest.mark.skipif("cuda (device" in pixforge.device(), reason="this machine has a GPU")
def test_without_a_gpu_the_messages_say_so_in_plain_words(four_band, capfd):
    # The device, as the README words it, then the runtime's reason if any.
    assert re.match(r"^cpu \((no CUDA device|pixforge was built without the CUDA backend|"
                    r"PIXFORGE_DEVICE=cpu)", pixforge.device()), pixforge.device()
    # A verbose reprojection names the memory its chunks are sized within.
    pixforge.open(four_band[0]).reproject("EPSG:4326").to_memory(verbose=True)
    out = capfd.readouterr().out
    assert re.search(r"^\[Reproject\] Using \d+ threads within \d+ MB host memory budget\.$",
                     out, re.M), out
