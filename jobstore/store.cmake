# jobstore: the inner database (coredata.dl_), job definitions, run records, file sets, stored
# logs and the shared settings file. Linked by the manager, the agent and the import.
add_library(jobstore STATIC
    FileSets.cpp
    JobParam.cpp
    JobStore.cpp
    KeyText.cpp
    RunRecords.cpp
    Schema.cpp
    Settings.cpp
    SqlMaker.cpp
    SqlText.cpp
    Tdm.cpp)
target_include_directories(jobstore PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(jobstore PUBLIC quendel_core SQLite::SQLite3)

quendel_add_test(jobstore_test
    SOURCES
        tests/StoreTestUtil.cpp
        tests/TdmTest.cpp
        tests/SqlMakerTest.cpp
        tests/JobStoreTest.cpp
        tests/RunRecordsTest.cpp
        tests/SettingsTest.cpp
    LIBS jobstore)
