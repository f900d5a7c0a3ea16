# Included by CTest in every test directory once its cases are known: the
# tests that push hundreds of megabytes through a node, the daemon or a
# reader run two at a time, in two chains of about the same length
# (scripts/test-costs starts them once the longest tests are under way, not
# in the first rush of them). Side by side, and under a sanitizer, they
# slowed each other several-fold and ran past their own waits. A name of
# another directory's test is passed over.
set_tests_properties(
  ShareOutTest.AnswersToUnknownSendersStayWithinTheLineBudget
  ShareOutTest.ACrowdOfThePairedPeersOwnAddressCannotLockItOut
  ShareOutTest.LinesSentAgainAfterResetsStayWithinTheBudgetAndItsMargin
  PeerTest.HostileLinesFromManyClientsLeaveTheListenerServing
  JsonReader.DeepValuesNeverRecurse
  PROPERTIES RESOURCE_LOCK bulk-1)
set_tests_properties(
  ShareOutTest.ACrowdOnAPairedPeersAddressCutsNoneOfItsUploads
  CommandLines.AnOutsizedLineDoesNotStayInTheReader
  AuthTest.LinesOfTinyValuesGiveBackWhatTheyCostToRead
  CompanionFrames.FrameLimitIsFortyMebibytes
  PROPERTIES RESOURCE_LOCK bulk-2)
