# What the longest tests take, in seconds on two cores (the slowest of the
# native, emulated and sanitized runs): ctest starts the longest first, so
# that the stage does not end on one of them started late. ctest keeps each
# test's last time in the build tree and prefers that; these are for a tree
# that has none yet, a fresh clone's. Several of them mostly wait (for a
# place in a full process table, for a peer's reply) and cost little of the
# cores while they run beside the others.
foreach(cost_and_test IN ITEMS
        "57 FullTmp/TrueOutcome.ReachesTheFrontEnd/PartWayWhileTheProcessTableIsFull"
        "37 Appliances/PowerSweep.RerunFinishesOrRestores/Emmc_1"
        "37 Appliances/PowerSweep.RerunFinishesOrRestores/Emmc_2"
        "37 Appliances/PowerSweep.RerunFinishesOrRestores/Emmc_3"
        "37 Appliances/PowerSweep.RerunFinishesOrRestores/Emmc_4"
        "32 RehearsalShards.MergedEqualTheWholeRun"
        "30 CiRecipe.ThreeShardsMergedEqualTheWholeRun"
        "22 Appliances/PowerSweep.RerunFinishesOrRestores/MtdDecompress_1"
        "22 Appliances/PowerSweep.RerunFinishesOrRestores/MtdDecompress_2"
        "22 Appliances/PowerSweep.RerunFinishesOrRestores/MtdDecompress_3"
        "22 Appliances/PowerSweep.RerunFinishesOrRestores/MtdDecompress_4"
        "20 Appliances/PowerSweep.RerunFinishesOrRestores/MtdMove_1"
        "20 Appliances/PowerSweep.RerunFinishesOrRestores/MtdMove_2"
        "20 Appliances/PowerSweep.RerunFinishesOrRestores/MtdMove_3"
        "20 Appliances/PowerSweep.RerunFinishesOrRestores/MtdMove_4"
        "14 Appliances/SecondCut.ThirdRunFinishesOrRestores/Emmc"
        "12 Appliances/SecondCut.ThirdRunFinishesOrRestores/MtdDecompress"
        "12 Appliances/SecondCut.ThirdRunFinishesOrRestores/MtdMove"
        "14 ProcessTable/TrueOutcome.ReachesTheFrontEnd/EmmcFullForGoodAtP30"
        "14 ProcessTable/TrueOutcome.ReachesTheFrontEnd/EmmcFullForGoodAtP40"
        "14 ProcessTable/TrueOutcome.ReachesTheFrontEnd/EmmcFullForGoodAtP60"
        "12 Flash/BootWindow.ACutCannotBootOnlyWhileAnImageIsBeingReplaced/Mtd"
        "12 Flash/BootWindow.ACutCannotBootOnlyWhileAnImageIsBeingReplaced/MtdResize"
        "11 KptiHook.SynchronizesThePeer"
        "11 KptiHook.EarlierReplyOfTheSameIdIsNotThePeers"
        "10 RehearsalKilled.LeavesReadableReportsAndTheNextRunCleansUp"
        "9 BootMtd.KilledRunIsCompletedByARerun"
        "5 Signals/Interrupted.LeavesNothingAndReportsWhatRan/TermDuringCases"
        "5 Signals/Interrupted.LeavesNothingAndReportsWhatRan/GroupDuringCases"
        "5 Signals/Interrupted.LeavesNothingAndReportsWhatRan/ParentDuringCases"
        "3 Appliances/Durability.RenamesOntoTrustedNamesAreSynced/0"
        "3 Appliances/Durability.RenamesOntoTrustedNamesAreSynced/1"
        "3 Appliances/Durability.RenamesOntoTrustedNamesAreSynced/2")
  string(REGEX MATCH "^[0-9]+" cost "${cost_and_test}")
  string(REGEX REPLACE "^[0-9]+ " "" test "${cost_and_test}")
  set_tests_properties("${test}" PROPERTIES COST ${cost})
endforeach()
