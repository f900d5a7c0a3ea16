# Included by CTest in every test directory once its cases are known: the
# tests that push hundreds of megabytes through a node or the daemon run one
# at a time. Side by side, and under a sanitizer, they slowed each other
# several-fold (each faults in its large buffers' pages) and ran past their
# own waits; one at a time, beside the small tests, they take less in all.
# A name of another directory's test is passed over.
set_tests_properties(
  ShareOutTest.ACrowdOnAPairedPeersAddressCutsNoneOfItsUploads
  ShareOutTest.AnswersToUnknownSendersStayWithinTheLineBudget
  ShareOutTest.ACrowdOfThePairedPeersOwnAddressCannotLockItOut
  ShareOutTest.LinesSentAgainAfterResetsStayWithinTheBudgetAndItsMargin
  CommandLines.AnOutsizedLineDoesNotStayInTheReader
  AuthTest.LinesOfTinyValuesGiveBackWhatTheyCostToRead
  PeerTest.HostileLinesFromManyClientsLeaveTheListenerServing
  PROPERTIES RESOURCE_LOCK bulk)
