import { useCallback, useEffect, useState } from "react";
import {
  approveBridgePairing,
  endSubscription,
  onAgentRegisterRequest,
  onAgentRequest,
  onAgentUnlockRequest,
  onPairingRequest,
} from "../../shared/bindings";
import { friendlyErrorMessage } from "../../shared/errors";
import { useLanguage } from "../../shared/i18n";
import type { AgentRegisterPayload, AgentRequestPayload, PairingRequestPayload } from "../../shared/types";

const PAIRING_LIFETIME_MS = 120_000;

interface PendingPairing extends PairingRequestPayload {
  receivedAt: number;
}

/**
 * Requests that wait for the person's decision: a browser extension asking to
 * pair, and local AI agents asking to register or to use a credential.
 */
export function usePendingRequests(setStatusMessage: (text: string) => void) {
  const { t } = useLanguage();
  const [agentRegisterRequest, setAgentRegisterRequest] = useState<AgentRegisterPayload | null>(null);
  const [agentRequest, setAgentRequest] = useState<AgentRequestPayload | null>(null);
  const [pairingRequest, setPairingRequest] = useState<PendingPairing | null>(null);

  useEffect(() => {
    const subscriptions = [
      onPairingRequest((payload) => {
        if (payload && typeof payload.pairing_id === "string") setPairingRequest({ ...payload, receivedAt: Date.now() });
      }),
      onAgentRegisterRequest((payload) => setAgentRegisterRequest(payload)),
      onAgentRequest((payload) => setAgentRequest(payload)),
      // A request that waits for the master password is shown for approval
      // once the workspace opens; an unlock alone never runs it.
      onAgentUnlockRequest((payload) => setAgentRequest({ ...payload, awaiting_unlock: true })),
    ];
    return () => subscriptions.forEach(endSubscription);
  }, []);

  // A pairing request is offered for a while only.
  const pairingShown = pairingRequest && Date.now() - pairingRequest.receivedAt < PAIRING_LIFETIME_MS ? pairingRequest : null;
  useEffect(() => {
    if (!pairingRequest) return;
    const left = PAIRING_LIFETIME_MS - (Date.now() - pairingRequest.receivedAt);
    const timer = window.setTimeout(() => setPairingRequest(null), Math.max(0, left));
    return () => window.clearTimeout(timer);
  }, [pairingRequest]);

  const approveExtensionPairing = useCallback(async () => {
    const request = pairingRequest;
    setPairingRequest(null);
    if (!request) return;
    try {
      await approveBridgePairing(request.pairing_id);
      setStatusMessage(t("pairing.approved"));
    } catch (reason) {
      setStatusMessage(friendlyErrorMessage(reason));
    }
  }, [pairingRequest, setStatusMessage, t]);

  /** Part of the session view's reset: agent requests belong to the session, a pairing does not. */
  const reset = useCallback(() => {
    setAgentRegisterRequest(null);
    setAgentRequest(null);
  }, []);

  return {
    agentRegisterRequest,
    agentRequest,
    dismissAgentRegisterRequest: () => setAgentRegisterRequest(null),
    dismissAgentRequest: () => setAgentRequest(null),
    pairing: {
      request: pairingShown,
      onApprove: () => void approveExtensionPairing(),
      onDismiss: () => setPairingRequest(null),
    },
    reset,
  };
}
