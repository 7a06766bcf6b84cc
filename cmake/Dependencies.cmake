find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(glog REQUIRED)
find_package(dnnl REQUIRED)
find_package(Boost REQUIRED COMPONENTS graph)
find_package(thread_pool REQUIRED)

# libnop and sparsehash are header-only and ship no CMake package.
find_path(NOP_INCLUDE_DIR nop/serializer.h REQUIRED)
find_path(SPARSEHASH_INCLUDE_DIR sparsehash/dense_hash_map REQUIRED)
