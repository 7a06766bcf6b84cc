"""The timing peer of bench_quantized_max_pool: PyTorch's quantized max pool
on the tensor the benchmark hands over, in the channels-last layout its
quantized kernels are built for.

Usage: torch_max_pool.py TENSOR RESULT N C H W KERNEL STRIDE PAD THREADS
TENSOR holds the N*C*H*W quint8 values in NCHW order; the pooled values are
written to RESULT in NCHW order. Then, for every line "r" read from standard
input, one call is timed and its time in microseconds printed; "q" ends.
"""

import sys
import time

import numpy
import torch


def main():
    tensor, result = sys.argv[1:3]
    n, c, h, w, kernel, stride, pad, threads = (int(a) for a in sys.argv[3:11])
    torch.set_num_threads(threads)
    values = numpy.fromfile(tensor, dtype=numpy.uint8).reshape(n, c, h, w)
    # Scale 1 and zero point 0 store the values as they are.
    x = torch.quantize_per_tensor(torch.from_numpy(values).float(), 1.0, 0, torch.quint8)
    x = x.contiguous(memory_format=torch.channels_last)

    def pool():
        return torch.nn.quantized.functional.max_pool2d(x, kernel, stride, pad)

    pool().int_repr().contiguous().numpy().tofile(result)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "r":
            break
        start = time.perf_counter()
        pool()
        print((time.perf_counter() - start) * 1e6, flush=True)


if __name__ == "__main__":
    main()
