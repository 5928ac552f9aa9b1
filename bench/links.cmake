target_link_libraries(outbox_bench PRIVATE mirvak_store)
target_link_libraries(bridge_bench PRIVATE mirvak_shell_gtk PkgConfig::GTK3 PkgConfig::WEBKIT)
target_link_libraries(sync_bench PRIVATE mirvak_store mirvak_sync)
# The fake cloud and helpers the sync tests use, found as "sync/..." and "support/...".
target_include_directories(sync_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_include_directories(bridge_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
